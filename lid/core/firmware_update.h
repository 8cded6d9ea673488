// The update check at start-up: installs a new boot loader or new firmware
// that the phone application prepared through the settings (the image's
// address in bootloader or firmware, its server in update_host_b or
// update_host_f), then forgets the server setting and restarts the board.
//
// A firmware image is a series of parts, back to back, each a header of four
// big-endian 32-bit words (the sum of the data's big-endian words, the data's
// length, the part's type, a reserved word) and the data. The type names the
// flash partition the data is written to, from its start: 255 linux kernel
// (/dev/mtd2), 254 ramdisk (/dev/mtd3), 253 applications (/dev/mtd5) in a
// firmware image, 252 boot loader (/dev/mtd0) in a boot loader image. From
// each part's header to the end of the image there are at least 1025 bytes.
//
// Every part of an image is checked (its type, its sum, a length within the
// bytes that follow and within its partition) before anything is erased: an
// image with any bad part writes nothing. A partition that cannot be erased
// or written, or that does not read back as written, fails the update with an
// error on the display.
#ifndef LID_CORE_FIRMWARE_UPDATE_H
#define LID_CORE_FIRMWARE_UPDATE_H

#include "foundation/str.h"

// Shows "Check update"; restarts the board after an update attempt (success
// or not, the server setting emptied in flash first) and returns otherwise.
void CheckForUpdate();

// True to go ahead: at once with the setting update_policy "auto_update";
// otherwise after the user answers the prompt with ENTER (CANCEL, or no key
// for 300 seconds, says no).
bool ConfirmUpdate(bool bootloader);

// Downloads the image and writes its parts; true when every part was
// written. The image may hold at most what the partitions it may write
// take: when none of them reports its size, nothing is fetched. A boot loader image may hold only boot loader parts, a firmware
// image only the other three types.
bool FlashImages(const str& address, const str& server, int reserve, bool bootloader);

// The file at the address from the server: by HTTP for an address that
// begins with "http" (any case; the body of a "200" answer whose length
// matches its Content-Length; a "404" is shown when asked for), by TFTP
// otherwise. At most `limit` bytes; without a bound (0 or less) nothing is
// fetched. The content, or the empty text.
str GetConfigFile(const str& address, const str& server, bool show_not_found, int reserve, int limit);

// The next part of an image: false when fewer than 1025 bytes remain;
// otherwise the three header words and rest = the image after the header.
bool GetImagePart(const str& image, str& rest, unsigned long& sum, unsigned long& length, unsigned long& type);

// Whether the sum of the big-endian words of data (as many whole words as
// the smaller of length and the data hold) is sum; shows the CRC error and
// waits for a key when not.
bool CheckCRC(const str& data, unsigned long length, unsigned long sum);

// Waits, at most 300 seconds, for a key pressed after the call.
void WaitForKey();

#endif
