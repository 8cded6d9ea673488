// The update check at start-up: installs a new boot loader or firmware that
// the phone application prepared through the settings, then restarts the
// board.
#ifndef LID_CORE_FIRMWARE_UPDATE_H
#define LID_CORE_FIRMWARE_UPDATE_H

// Shows "Check update"; restarts the board after an update attempt and
// returns otherwise.
void CheckForUpdate();

#endif
