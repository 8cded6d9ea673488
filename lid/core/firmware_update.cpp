#include "lid/core/firmware_update.h"

#include "lid/media/matrix_display.h"

void CheckForUpdate() {
    theDisplay.Clear();
    theDisplay.Print(0, 0, "Check update");
    theDisplay.Flush();
    // No image is fetched yet: nothing to install, the settings stay and the
    // next start checks again.
    theDisplay.Clear();
    theDisplay.Flush();
}
