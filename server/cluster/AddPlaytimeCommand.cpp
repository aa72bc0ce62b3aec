// AddPlaytimeCommand: its argument, its description and the playtime downloads.
#include "server/cluster/AddPlaytimeCommand.h"

#include <string>

#include "runtime/HTTPDownloader.h"
#include "runtime/NumberText.h"
#include "server/cluster/MgmtNode.h"
#include "server/cluster/PlaytimeConfigDownloadHandler.h"
#include "server/engine/ServerConfig.h"

// Turns the operator's playtime id into a queued download of that playtime's configuration.
// execute checks the number and lets withEvent supply the event, then downloadPlaytime builds the
// URL around the number and hands a handler for it to the downloader. generateDescription
// describes the same argument 1 that execute reads.
bool AddPlaytimeCommand::execute(AdvXMLParser::Element* args) {
  const int32_t playtimeId = atoiSaturating(argument(args, 1).c_str());
  if (playtimeId <= 0) return false;
  // downloadPlaytime returns nothing, so a missing server configuration or downloader does not
  // show in the result.
  return withEvent([&](EventLogic& event) { downloadPlaytime(event, logNode_, playtimeId); });
}

void AddPlaytimeCommand::downloadPlaytime(EventLogic& event, MgmtNode* logNode,
                                          int32_t playtimeId) {
  const ServerConfig* config = ServerConfig::getInstance();
  HTTPDownloader* downloader = HTTPDownloader::instance();
  // Tested ahead of the log line, so a download is announced only when both objects needed to
  // queue it exist.
  if (config == nullptr || downloader == nullptr) return;
  logNode->log(2, "Downloading configuration for playtime %d.", playtimeId);
  // Only the number goes into the URL, never the operator's text.
  const HVNString url = config->getOnePlaytimeUrlBefore() +
                        HVNString(std::to_string(playtimeId).c_str()) +
                        config->getOnePlaytimeUrlAfter();
  downloader->queue(new PlaytimeConfigDownloadHandler(url, logNode, &event));
}

void AddPlaytimeCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Add a playtime",
           "This command will download the configuration for an additional playtime "
           "and potentially re-arrange the order in which the playtimes will "
           "execute.  Are you sure you want to continue?",
           nullptr, [command] {
             describeArgument(command, 1, "Playtime ID", "", "",
                              "The unique ID of the playtime to load from the database.");
           });
}
