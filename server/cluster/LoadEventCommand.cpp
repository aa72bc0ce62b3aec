// LoadEventCommand: its arguments, its checks and the download it queues.
#include "server/cluster/LoadEventCommand.h"

#include <string>

#include "messaging/XmlFields.h"
#include "runtime/HTTPDownloader.h"
#include "runtime/NumberText.h"
#include "server/cluster/EventConfigDownloadHandler.h"
#include "server/cluster/MgmtNode.h"
#include "server/engine/ServerConfig.h"

// Turns an operator's load request into a queued download. execute() reads the block id and two
// flags, builds the URL from the configured text around the id, and queues a handler that starts
// the block once its configuration has arrived. generateDescription() offers arguments 1 to 3 to
// the console, and these numbers must match the ones execute() reads.
bool LoadEventCommand::execute(AdvXMLParser::Element* args) {
  const int32_t blockId = atoiSaturating(argument(args, 1).c_str());
  const bool shipLogs = flagArgument(args, 2);
  const bool useSlaves = flagArgument(args, 3);
  if (blockId <= 0) {
    logNode_->log(0,
                  "Unable to execute the \"Load an event\" command because no valid block ID was "
                  "specified.");
    return false;
  }
  const ServerConfig* config = ServerConfig::getInstance();
  HTTPDownloader* downloader = HTTPDownloader::instance();
  if (config == nullptr || downloader == nullptr) return false;
  logNode_->log(2, "Downloading and loading configuration for block %d.", blockId);
  // Only the number read goes into the URL, never the operator's text.
  const HVNString blockText(std::to_string(blockId).c_str());
  const HVNString url = config->getOneBlockUrlBefore() + blockText + config->getOneBlockUrlAfter();
  // No owner is kept here because the handler deletes itself. The literal true is its start-now
  // flag, so the scheduler is bypassed.
  downloader->queue(
      new EventConfigDownloadHandler(blockText, url, logNode_, true, shipLogs, useSlaves));
  // True means that the download was queued, not that the event runs; a later failure does not
  // reach this result.
  return true;
}

bool LoadEventCommand::flagArgument(AdvXMLParser::Element* args, int32_t argId) {
  bool given = false;
  const HVNString text = argument(args, argId, &given);
  // A missing flag counts as true, the default shown in the description; parseBool() decides only
  // when the argument was given.
  return !given || parseBool(text);
}

void LoadEventCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(command, "Load an event",
           "This command will download the configuration and begin execution of a new event.  Do "
           "you wish to continue?",
           "load_event", [command] {
             describeArgument(command, 1, "Block ID", "", "",
                              "The unique ID of the block to load from the database.");
             describeArgument(command, 2, "Ship Logs", "true", "true/false",
                              "Is this a production run that should have its logs shipped?");
             describeArgument(command, 3, "Use Slave Servers", "true", "true/false",
                              "Would you like to use the slave servers specified in the config?");
           });
}
