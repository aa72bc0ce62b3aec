// UpdatePlaytimeCommand: its description and the download of its playtime.
#include "server/cluster/UpdatePlaytimeCommand.h"

#include "server/cluster/AddPlaytimeCommand.h"

// Runs AddPlaytimeCommand's download for one fixed playtime id inside withEvent, whose result
// becomes the command's own, and supplies the command's title and confirmation text. The lambda
// reaches the log node and the id through this, so the command must still exist when it runs.
bool UpdatePlaytimeCommand::execute(AdvXMLParser::Element* /*args*/) {
  return withEvent([this](EventLogic& event) {
    AddPlaytimeCommand::downloadPlaytime(event, logNode_, playtimeId_);
  });
}

void UpdatePlaytimeCommand::generateDescription(AdvXMLParser::Element* command) {
  describe(
      command, "Update configuration",
      "This command will download and update the configuration for this playtime.  If this is "
      "the active playtime, the event script will be re-loaded and the current segment will be "
      "restarted.  The segment will fast-forward through the script to resynchronize with the "
      "show.and potentially re-arrange the order in which the playtimes will execute.  Are you "
      "sure you want to continue?");
}
