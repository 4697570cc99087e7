// The bus handle's inner parts, for the library and its unit tests.
#ifndef LIBVBUS_INTERNAL_H
#define LIBVBUS_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "vbus.h"

// A handle without a socket that takes the datagrams handed to vbus_take,
// as a socket of port 0 with the given family would.
vbus_t *vbus_new_detached(vbus_recv_fn fn, uint16_t family, int wait_ms, unsigned flags);

// Marks seq as a request waiting for its answer (what vbus_send does).
void vbus_expect(vbus_t *bus, uint32_t seq);

// Takes one received datagram: every whole message in it that answers a
// waiting request (or, with VBUS_F_GROUP, a broadcast of the family) and
// passes vbus_extract_msg goes to the receive function; an error
// acknowledgement ends the wait for its request. The number handed on.
int vbus_take(vbus_t *bus, const void *buf, size_t len);

#endif
