// The provider registry.
#include "data_provider/data_provider.h"

#include "data_provider/hostor_dp.h"
#include "data_provider/keel_dp.h"
#include "data_provider/neigh_dp.h"

int data_providers_init() {
  neighdp_init();
  keeldp_init();
  hostordp_init();
  mqttdp_init();
  return 0;
}

void data_providers_release() {
  mqttdp_deinit();
  hostordp_deinit();
  keeldp_deinit();
  neighdp_deinit();
}
