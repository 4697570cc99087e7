// Which half of its band a Wi-Fi unit works in, from its current channel.
//
// Simulated from the setting "wl<u>_chanspec" (its leading number being the
// control channel) and "wl<u>_nband" (4 = 6 GHz): 6 GHz channels 1 to 93
// are the low half, 97 and above the high half.
#include "shared.h"

#include <cstdlib>
#include <string>

#include "nvram.h"

extern "C" int get_type_by_channel(int unit, int nband)
{
	const std::string u = "wl" + std::to_string(unit);
	const char *band = nvram_get((u + "_nband").c_str());
	if (nband != 4 || !band || std::atoi(band) != nband)
		return 0;
	int channel = 0;
	if (get_control_channel(unit, &channel, nullptr, nullptr) != 0 || channel <= 0)
		return 0;
	return channel <= 93 ? 1 : 2;
}
