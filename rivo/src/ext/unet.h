// The server's ENet host (reliable UDP, Debian's libenet 1.3) on its RTSP port
// number: registration with a Tunlo server (1001 / 1002 / 1003, punch requests
// 1201) and one tunnel (unetproxy.h) per remote viewer that connects.
//
// One thread, UnetServerEntry, owns ENet: it alone services the host,
// connects, sends, resets and disconnects peers, destroys packets and reads
// peer fields. Slots are guarded: a peer that has not logged in within
// UNET_LOGIN_MS is dropped, and when every slot is taken the oldest peer that
// has not logged in gives way, so that a new viewer always finds one. It blocks in poll() on the host's socket and an eventfd that
// tunnels write when they have output; registration timing follows tunlo.h.
// Names of the Tunlo server are resolved on a helper thread, never on it.
#ifndef RIVO_UNET_H
#define RIVO_UNET_H

#include "ext/tunlo.h"

#include <stdint.h>

#define UNET_MAX_PEERS 32
// Largest ENet packet made from a tunnel's output (ENet fragments it), and the
// largest one ENet takes from a peer (tunnel data and Tunlo answers are
// smaller): a longer one is refused before any memory is taken for it.
#define UNET_PACKET_MAX 16384
// Bytes of a peer's packets that ENet may hold before they are delivered (out
// of order, or fragments of one): a few windows.
#define UNET_WAITING_MAX (256 * 1024)
// A peer must have connected and logged in (its tunnel's session proved who
// it is) this long after it took its slot, or it is dropped.
#define UNET_LOGIN_MS 10000
#define UNET_LOGIN_TEXT "10 s"

struct _ENetHost;
struct _ENetPeer;

// Opens the ENet host on pszBindIp (dotted or a name; null, empty or not
// resolvable: any address) and nEnetPort for UNET_MAX_PEERS peers and one
// channel, and starts UnetServerEntry. Tunnels lead to the server's sessions;
// nTargetPort is only reported. 1 running; 0 after the reason was logged
// ("An error occurred while initializing ENet!", "... create an ENet server
// host!"), nothing left running.
int UnetCreate(const char *pszBindIp, int nEnetPort, int nTargetPort);
// Stops and joins every tunnel and the service thread, then destroys the host
// and deinitialises ENet. Safe without UnetCreate.
void UnetDestroy(void);
// Starts an ENet connection with one channel towards pszAddr (dotted only: it
// never blocks) or, without a text, uAddr (host order; 0: none) and nPort.
// Service thread only. Returns the peer, or null.
struct _ENetPeer *UnetConnect(struct _ENetHost *pHost, const char *pszAddr, uint32_t uAddr, int nPort);

// Registers the device with the Tunlo server pszServer:nPort (the service
// thread takes the settings over), refreshing the device record from
// pszCfgFile before each 1001 and 1003. 1 taken, 0 without a running host or
// with an empty server text or a port outside 1..65535.
int TunloRegisterCreate(const char *pszServer, int nPort, const char *pszCfgFile);

// The device record from the configuration: MAIN DeviceGuid, the address of
// WIFI DevName when WIFI UseWirelessLan is set and the name is not empty
// (else eth0; 0 when it has none), SERVER ListenPort, UPNP MappedListenPort
// when UPNP UpnpEnable is set (else 0). Logs "GetDeviceInfo(private_ip=...)"
// when the address or the mapped port differ from *pLast, which it updates.
// 1, or 0 when the GUID does not fit the record (logged).
int GetDeviceInfo(TunloDeviceRecord *pRecord, const char *pszCfgFile, TunloDeviceRecord *pLast);

// Adds the ENet host to the server's components (before ServerCreate): it
// starts after the listener when SERVER EnableUnet or TUNLO TunloEnable is
// set, registers when TunloEnable is set and the DeviceGuid fits, and never
// fails the start-up (RTSP is served without it).
void UnetInstall(void);

#endif
