// The provider registry.
#include "data_provider/data_provider.h"

#include "data_provider/hostor_dp.h"
#include "data_provider/neigh_dp.h"

int data_providers_init() {
  neighdp_init();
  hostordp_init();
  return 0;
}

void data_providers_release() {
  hostordp_deinit();
  neighdp_deinit();
}
