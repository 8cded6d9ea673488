// The boot loader's environment in /dev/mtd1: a CRC-32 (big-endian, of bytes
// 4 to the end of the block) followed by entries "name=value", each ended by
// a NUL byte; an empty entry ends the list. The daemon reads the phone's
// hardware address (the variable ethaddr) from it at every start, and the
// factory test writes a new address into it.
#ifndef LID_CORE_BOOT_ENVIRONMENT_H
#define LID_CORE_BOOT_ENVIRONMENT_H

#include "foundation/str.h"

// Bytes of the environment block (the whole partition).
constexpr int boot_env_size = 65536;

// The value of a variable: the bytes after the first occurrence of `name`
// (which includes the "=", as "ethaddr=") anywhere in the block, up to the
// next NUL or the end of the block. Values that begin with "$" are skipped,
// and for "ethaddr=" values that do not begin with "0"; the scan goes on
// behind them. Empty when there is none.
str inca_get_env(const char* block, int size, const str& name);

// Sets a variable in the memory copy of a block: the first value that
// inca_get_env would find is replaced (the rest of the list moves when the
// length changes), or, when the list holds none before its end, the entry is
// added at the end of the list. 1 when the block was changed; 0 when the
// block is left as it was: no end of the list (an erased block), no room
// for the longer list, or a value holding a NUL byte. The caller computes the
// CRC and writes the block.
int inca_set_env(char* block, int size, const str& name, const str& value);

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, the running value
// inverted before and after), continuing from crc (0 for a fresh one); 0 for
// a null data pointer.
unsigned long inca_crc32(unsigned long crc, const char* data, unsigned int length);

// The hardware address from the environment as 12 upper-case hexadecimal
// digits: "000000000000" when /dev/mtd1 cannot be opened, "FFFFFFFFFFFF" when
// the block holds no usable ethaddr. The CRC is not checked. A field that is
// not two hexadecimal digits counts as 0.
str ReadMacFromBootEnv();

// The result of rewriting a variable, with the codes the factory test
// reports.
enum class boot_env_write {
    written = 0,
    unreadable = 1,   // /dev/mtd1 cannot be opened or read whole
    not_written = 2,  // erasing or writing it back failed
    not_set = 3,      // the variable does not fit into the block
};

// Sets one variable in /dev/mtd1: reads the block, sets the variable, stores
// the new CRC, erases the partition, writes the block back and reads it
// back. Every other variable stays as it was, whatever CRC the block
// carried before.
boot_env_write WriteBootEnv(const str& name, const str& value);

#endif
