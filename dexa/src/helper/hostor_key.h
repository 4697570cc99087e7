// The key table with which the address-identification tool scrambles its
// output (it only keeps the output from being read by accident).
#ifndef DEXA_HELPER_HOSTOR_KEY_H
#define DEXA_HELPER_HOSTOR_KEY_H

#include "helper/dexdb_keys.h"

constexpr dexdb_key_table kHostorKey = dexdb_detail::make_key(0x686f7374u);

#endif
