// The node's private channel list (/tmp/chanspec_private.json, guarded by
// chanspecLock) and the validation of channels, bandwidths and sidebands.
#ifndef NODEAGENT_CM_CHANSPEC_H
#define NODEAGENT_CM_CHANSPEC_H

#include <json-c/json.h>

#define CM_CHANSPEC_PRIVATE_FILE "/tmp/chanspec_private.json"
// Entries of a channel-availability array (channels 0 to 253).
constexpr int CM_AVBL_CHANNELS = 254;

int cm_getChanspec(json_object *chanspecObj, int check);
int cm_checkChanspecUpdate(const char *band, const char *channelText, int bandwidth);
int cm_loadPrivateChannel(int unit, int *avail, unsigned count);
int cm_isPrivateChannel(int unit, int channel);
int cm_isBwSupported(int unit, int bw);
int cm_filter5gChannelByBw(int unit, int bw, int *avail);
int cm_filter6gChannelByBw(int unit, int bw, int *avail, int plan320);
int cm_isValidBwNctrlsb(int unit, int channel, int bw, int nctrlsb, int checkCap);
int cm_findSuitableBwNctrlsb(int unit, int channel, int *bw, int *nctrlsb);

// Channel sync with the master (its "channel" object in a JSON text).
void cm_checkWirelessChannel(const char *text);

#endif
