// The kinds of UPnP discovery event: what an SSDP message says of a device
// (a search answer, an alive or a byebye notification) and the end of a
// search, as the UPnP provider's callback and the SSDP reader name them.
#ifndef DEXA_DATA_PROVIDER_UPNP_EVENT_H
#define DEXA_DATA_PROVIDER_UPNP_EVENT_H

enum upnp_event_kind {
  UPNP_EV_ALIVE = 4,
  UPNP_EV_BYEBYE = 5,
  UPNP_EV_RESULT = 6,
  UPNP_EV_TIMEOUT = 7,
};

#endif
