/*
 * Keeps a store's running totals of records and bytes, and resets them with a log line when a
 * caller takes off more than is held.
 */
#include "foundation/store_budget.h"

#include "foundation/debug_log.h"

void store_budget::add(size_t size) {
    held_records++;
    held_bytes += size;
}

void store_budget::release(size_t size) {
    // Checked before subtracting, because unsigned figures would wrap round to huge values and the
    // store would seem far over its limits.
    if (held_records == 0 || size > held_bytes) {
        debug_log(0, "store_budget: released %zu bytes of %zu held in %zu records\n", size, held_bytes,
                  held_records);
        held_records = 0;
        held_bytes = 0;
        return;
    }
    held_records--;
    held_bytes -= size;
}

void store_budget::resize(size_t before, size_t after) {
    if (before > held_bytes) {
        debug_log(0, "store_budget: resized %zu bytes of %zu held\n", before, held_bytes);
        held_bytes = after;
        return;
    }
    held_bytes = held_bytes - before + after;
}
