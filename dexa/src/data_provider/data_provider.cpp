// The provider registry.
#include "data_provider/data_provider.h"

#include "ctrl/ctrl.h"
#include "data_provider/hostor_dp.h"
#include "data_provider/keel_dp.h"
#include "data_provider/mdns_dp.h"
#include "data_provider/neigh_dp.h"
#include "data_provider/upnp_dp.h"

int data_providers_init() {
  neighdp_init();
  keeldp_init();
  hostordp_init();
  // The mDNS dump is plugged in only when its provider starts with 0, while the UPnP dump below is
  // plugged in whatever upnpdp_init returned.
  if (mdnsdp_init() == 0) ctrl_set_mdns_dump(mdnsdp_dump_compact);
  mqttdp_init();
  upnpdp_init();
  ctrl_set_upnp_dump(upnpdp_dump);
  return 0;
}

void data_providers_release() {
  // Each dump is unplugged before its provider stops, so the control server never holds the dump
  // of a stopped provider.
  ctrl_set_upnp_dump(nullptr);
  upnpdp_deinit();
  ctrl_set_mdns_dump(nullptr);
  mdnsdp_deinit();
  mqttdp_deinit();
  hostordp_deinit();
  keeldp_deinit();
  neighdp_deinit();
}
