#ifndef WEB_UPDATE_LIST_H
#define WEB_UPDATE_LIST_H

#include "foundation/list.h"
#include "foundation/str.h"
#include "foundation/timeout.h"

// Firmware update offers of a phone.
class update_list {
public:
    list_str names;
    list_str versions;
    list_str urls;
    timeout timer;
};

#endif
