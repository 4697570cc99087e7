// The provider registry: starts and stops the data providers in a fixed
// order (neighbours, keel MAC table, address identification, mDNS, MQTT,
// UPnP), plugs the mDNS and UPnP dumps into the control server, and the keel
// connect notifier.
#ifndef DEXA_DATA_PROVIDER_DATA_PROVIDER_H
#define DEXA_DATA_PROVIDER_DATA_PROVIDER_H

// Starts every provider (their results are ignored); 0.
int data_providers_init();
// Stops them in the reverse order.
void data_providers_release();

#endif
