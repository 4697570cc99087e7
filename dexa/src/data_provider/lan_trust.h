// dexa's trust in LAN devices, in one place: what each rule rests on, who
// can write each input, and where each rule is applied.
//
// Who may change what
// ------------------------------------------------------------------------
// | who               | may change                                        |
// |-------------------|---------------------------------------------------|
// | root, dexa's own  | everything dexa knows: the leases (the keel       |
// |  user             |  core's table is root's; the lease import on the  |
// |                   |  control port), the client store (connect,        |
// |                   |  disconnect, delete, the imports), the run-time   |
// |                   |  settings (lanset, wanset, rescanitf, filterwan), |
// |                   |  the saved client list and its file, and dexa's   |
// |                   |  configuration file                               |
// | any other local   | nothing dexa keeps: the control port's command    |
// |  user (and a peer |  table (ctrl_cmd_table, ctrl/) answers its dumps  |
// |  on another host, |  inline and refuses every command that writes the |
// |  ctl_addr not the |  store, a setting or a lease; it can send LAN     |
// |  loopback)        |  traffic from the router itself, which is refused |
// |                   |  whole (sender.h: the router's own addresses and  |
// |                   |  the loopback are no LAN device's)                |
// | a LAN host        | its own rows only: what it announces (mDNS, SSDP) |
// |                   |  counts to the share of the MAC of its frames, at |
// |                   |  the addresses the rules below let it prove its   |
// |                   |  own; it writes any source MAC and address it     |
// |                   |  likes, so neither proves anything alone: a lease |
// |                   |  and the frames the origin rules trust do. It can |
// |                   |  claim another's names and addresses, which gives |
// |                   |  way to the device's own proof, never shows as a  |
// |                   |  name the router leased another device under      |
// |                   |  (but as its sleep proxy), never joins devices    |
// |                   |  into one host by a name, and never changes a     |
// |                   |  lease, a setting or the store's other rows       |
// ------------------------------------------------------------------------
//
// Inputs, and who can write them
// ------------------------------------------------------------------------
// | input                      | written by                 | reaches dexa through         |
// |----------------------------|----------------------------|------------------------------|
// | DHCP leases (MAC, v4, v6,  | the router's DHCP server,  | the keel core's table        |
// |  host name)                |  through the keel core;    |  (/proc/keel/mac_ctrl,       |
// |                            |  root and dexa's own user  |  keel_dp.cpp), the control   |
// |                            |  on the control port       |  port's lease import         |
// |                            |                            |  (dhcp_handle.cpp; who may   |
// |                            |                            |  call it: the control port's |
// |                            |                            |  command table, ctrl/)       |
// | the keel core's client     | the keel core (root)       | MQTT topics and the MAC      |
// |  changes                   |                            |  table (keel_dp.cpp)         |
// | the MAC of a frame         | ANY LAN host: it writes    | the packet socket            |
// |                            |  its frames' source MAC    |  (origin.cpp)                |
// | a datagram's source        | any LAN host, as it likes  | the UDP sockets              |
// |  address                   |  (with any MAC)            |                              |
// | mDNS records, SSDP answers | any LAN host               | mdns_dp.cpp, upnp_dp.cpp     |
// | the neighbour table        | any LAN host (one ARP      | neigh_dp.cpp: no trust rests |
// |                            |  frame, any MAC)           |  on it                       |
// | dexa's own search passes   | dexa (its routines)        | lan_known_pass               |
// ------------------------------------------------------------------------
// Only the leases, the keel core's rows and dexa's own passes are the
// router's own knowledge; everything else any host on the LAN can say,
// under any MAC and address it likes.
//
// The rules
// ------------------------------------------------------------------------
// origin   whose share a datagram takes: the MAC of its frame, "MAC as
//          address" when a leased MAC sends from an address not its own,
//          the MACs together when frames of several could have carried it
//          (origin.h, origin.cpp; applied by mdns_dp.cpp and upnp_dp.cpp).
//          For mDNS over IPv6 a leased MAC holds its own share only from
//          the address its lease gave: from any other address, even one
//          it named as its own, its rows take the share "MAC as address"
//          (lan_trust_mdns_origin), so that frames bearing its MAC from an
//          address anyone can compute (the link-local made from the MAC)
//          cost the forger, not the rows the device announced from its
//          leased address. A lease decides only while its MAC shows frames
//          of its own: not before the first (a device behind an extender
//          that writes its own MAC into every frame), not 30 minutes after
//          the last, and not once other MACs' frames came from its address
//          and its own showed none through two whole search passes of each
//          kind (a roamer now behind such an extender; lan_known.h).
// known    a device the router gave a DHCP lease (lan_known.h: the leases,
//          their addresses, names and rank); a neighbour entry is no such
//          knowledge.
// holder   who keeps an mDNS record: every origin keeps its own copy of
//          what it announced, so nobody's announcement replaces, refreshes
//          or says goodbye to another's (mdns_store.cpp). An address record
//          naming the sender's own address takes that address from every
//          other sender's host records. Own is what the frames prove: the
//          source of a datagram the origin rules took as one MAC's own,
//          that MAC's lease, an IPv6 address made from it; never the
//          source of a datagram tagged "MAC as address", which is only
//          what the sender wrote. One naming an address leased to another
//          MAC is dropped, unless a device sends it from its own address
//          under a host name the leased device itself announced there
//          while that device answered none of a whole mDNS pass of dexa's
//          (a sleep proxy for a sleeping device; an awake device's names
//          are its own to give, even while its address record has run
//          out): that copy is a claim, as is any other address; a
//          claim is dropped while another sender holds the address proven
//          and gives way when one proves it (lan_trust_address_own). A
//          leased device whose lease's host name names an instance's
//          records (SRV, TXT, PTR) takes them from the holders the router
//          does not know, and its own MAC's copies counted from another
//          address, host records of that name included, but no other
//          sender's host record: a name proves no address
//          (lan_trust_takes_over).
// names    a name the router leased a device under ("name.local", its
//          first label the lease's host name) shows in the views as
//          another sender's only when the address it gives is the one the
//          router leased the device of that name (a sleep proxy's copy,
//          which the rule above let in), or when the sender's own lease
//          gives it no other name and it claims no second leased device's
//          name (a device of a fixed address going by a leased device's
//          name); otherwise its records stay its own, at its address,
//          without the name (lan_trust_name_word; mdns_store.cpp
//          unnamed_hosts).
// upnp     the UPnP store keeps one holder per location, by the same
//          origin and leases (upnp_dp.cpp); a location the leased device
//          held at its address is taken by the sender now answering from
//          there once that device's lease no longer decides (it left the
//          address).
// join     the client store joins a NIC to a host, and two hosts, by a
//          host name only when the router leased both under it (the
//          leases' host names, "dhn"), and by a MAC; the names any host
//          announces or is given by its traffic join nothing
//          (clients/clients.h, clients/host.h).
// share    each origin's rows are bounded (a quarter of the mDNS bound, a
//          share of the UPnP store), and a full store takes rows first
//          from the origin holding most (mdns_store.cpp store_victim,
//          upnp_dp.cpp).
// rank     among leased devices, a lease noted earlier keeps its rows
//          against later ones (lan_known_age; mdns_store.cpp,
//          upnp_dp.cpp).
//
// What no rule here can tell: a host that writes frames bearing a device's
// MAC from the address the router leased that device (or from an address
// the device uses) is that device to dexa: its records are held, refreshed
// and said goodbye to as the device's, and take the device's share. A host
// that speaks for a leased device under the names it announced, from its
// own address, is its sleep proxy to dexa once the device answered none of
// a whole mDNS pass: its copy, whatever services and models it names, is
// shown at the device's address while the device holds no record there of
// its own. A
// host sending with its own MAC from a device's address while that device
// shows no frames (off, or quiet through two passes of each kind while the
// host sends) is taken as itself there, as a device behind an extender is,
// until the device's own frames come again. Two devices without a lease
// sending from one address with their own MACs each prove it their own.
#ifndef DEXA_DATA_PROVIDER_LAN_TRUST_H
#define DEXA_DATA_PROVIDER_LAN_TRUST_H

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

// The device an origin speaks for: the MAC of an origin that is one MAC,
// or of "MAC as address"; empty for any other origin.
std::string lan_trust_device(const std::string &origin);

// The share and standing of an mDNS datagram from src whose frame's origin
// (origin_of) is origin: the origin its rows are counted to, whether it
// speaks for a device the router leased (known), and whether the IPv6
// addresses its AAAA records give are the device's own (it came over IPv4
// from the address the device's lease gave).
struct lan_trust_sender {
  std::string origin;
  bool known = false;
  bool names_own_v6 = false;
};
lan_trust_sender lan_trust_mdns_origin(const std::string &origin, const struct sockaddr *src);

// How the address of an address record of the host name host (family
// AF_INET with 4 bytes, AF_INET6 with 16) that the sender of origin
// announced from src stands to the sender: LAN_ADDR_OWN, the sender's own:
// for an origin of one MAC alone (the origin rules took the datagram as
// that device's own), the datagram's source address, and for a leased
// device the IPv4 address of its lease or an IPv6 address of its own
// (lan_known_v6_own); for an origin of one MAC alone or "MAC as address",
// an IPv6 address whose interface identifier is made from that MAC. The
// source of any other origin ("MAC as address": a MAC sending from an
// address not its own; several MACs; unknown) is what the sender wrote
// and proves nothing. LAN_ADDR_OTHERS: the router leased it to another
// MAC (a lease that decides whose datagrams are, origin_lease_holder),
// unless the sender is one MAC alone and the host name is one the leased
// device itself announced at that address (lan_known_host_named_by) and
// that device answered none of a whole mDNS pass of dexa's
// (lan_known_quiet_through_pass: a sleep proxy speaking for a sleeping
// device). LAN_ADDR_CLAIMED otherwise
// (a second address of a device, another's, or a sleep proxy's copy: it
// gives way to whoever proves it its own).
enum lan_addr_word { LAN_ADDR_OTHERS, LAN_ADDR_CLAIMED, LAN_ADDR_OWN };
lan_addr_word lan_trust_address_own(const std::string &origin, const struct sockaddr *src,
                                    int family, const uint8_t *addr, const std::string &host);

// Notes, for an address record a leased device of origin (one MAC alone)
// announced (ttl not 0) as its own at the address its lease gave, that the
// host name is one that device announced there (lan_known_note_host).
void lan_trust_note_address(const std::string &origin, int family, const uint8_t *addr,
                            const std::string &host, int32_t ttl);

// Whether a record the holder keeps (holder_known: the router leased it)
// gives way to the same record announced by from (from_known likewise)
// with ttl: the sender speaks for a leased device and the record is
// announced (not shortened to a TTL of 0 or 1), and either the sender is
// that device itself (from its own addresses) and the holder the same
// device counted from another address ("MAC as address"), or the holder
// speaks for no leased device and the host name the device gave in its
// lease is the record's host (names(lease name), asked last). The mDNS
// store asks names only for an instance's records (its SRV, TXT and PTR),
// never for a host record: a name proves no address, and a device of a
// fixed address going by the name the router leased another device under
// keeps its host record (what the views show of it: lan_trust_name_word).
bool lan_trust_takes_over(const std::string &holder, bool holder_known, const std::string &from,
                          bool from_known, int32_t ttl,
                          const std::function<bool(const std::string &)> &names);

// How a host record that origin holds under the name host ("label.local"),
// giving the address (family AF_INET with 4 bytes or AF_INET6 with 16; null:
// none), stands to the names the router leased: LAN_NAME_FREE when the
// router leased no other device under the name, or the address is the one
// it leased the device of that name (a sleep proxy answering for it);
// otherwise LAN_NAME_CONTRADICTED when the router leased the sender under
// another name, and LAN_NAME_OTHERS when it gave the sender no lease name
// (a device of a fixed address may go by a leased device's name). The
// views show a record held under a name that is not free as that name only
// when the sender's lease does not contradict it and it holds no such
// records of several names (mdns_store.cpp, unnamed_hosts): a sender never
// shows as the name the router leased another device under while its lease
// says otherwise or it claims the names of several devices; its records
// stay its own (its share, its services at its address) without the name.
enum lan_name_word { LAN_NAME_FREE, LAN_NAME_OTHERS, LAN_NAME_CONTRADICTED };
lan_name_word lan_trust_name_word(const std::string &origin, const std::string &host, int family,
                                  const uint8_t *addr);

#endif
