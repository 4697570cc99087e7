/* The process's MQTT client (one per process, over libmosquitto). */
#ifndef VTOOLS_VMQTT_H
#define VTOOLS_VMQTT_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * A message callback: topic (NUL-terminated, topic_len bytes), payload (NOT
 * NUL-terminated; payload_len bytes, may be NULL when 0). Runs on the
 * client's own thread. The texts are valid only during the call.
 */
typedef void (*mqtt_msg_cb_t)(const char *topic, int topic_len,
                              const char *payload, int payload_len);

/*
 * Starts the client for the broker at url "mqtt://host:port" (host a name or
 * an address; an IPv6 address in brackets, or bare, when the last colon
 * then starts the port; port 1..65535, 1883 when ":port" is absent).
 * The client connects in the background on its own thread and reconnects
 * (every second) whenever the connection is lost or could not be made; after
 * each connect it subscribes again to every topic registered. 0 once the
 * client runs (also when the broker is not reachable yet); -1 for a bad url,
 * a client that already runs, or a library failure.
 */
int mqtt_init(const char *url);

/*
 * Registers cb for topic (an MQTT filter; + and # allowed), QoS 0, and
 * subscribes at once when connected. A topic registered again gets the new
 * callback. A message goes to every registered filter that matches its
 * topic. 0; -1 for NULL arguments, an invalid filter or no client.
 */
int mqtt_subscribe(const char *topic, mqtt_msg_cb_t cb);

/* Forgets topic and unsubscribes from it. 0; -1 when it was not registered
 * or there is no client. */
int mqtt_unsubscribe(const char *topic);

/* Forgets every topic (no callback starts afterwards), disconnects and
 * stops the client's thread: waits for a running callback to return (so it
 * must not be called from a callback); a thread still busy connecting to an
 * unreachable broker after 3 s is left to end on its own. */
void mqtt_release(void);

/* Publishes payload on topic with QoS 0 when connected. 0; -1 otherwise. */
int mqtt_publish(const char *topic, const void *payload, int payload_len);

#ifdef __cplusplus
}
#endif

#endif
