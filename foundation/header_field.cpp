/*
 * Stores the two given texts unchanged as a name and value pair.
 */
#include "foundation/header_field.h"

header_field::header_field(const str& name, const str& value) : name(name), value(value) {}
