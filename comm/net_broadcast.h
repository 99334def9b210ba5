#pragma once
// UDP discovery of network instruments: a datagram sent to the directed
// broadcast address of every IPv4 interface, and a listener thread on UDP
// port 4455 that hands every received datagram to a callback. The listener
// blocks on its socket and a stop eventfd, so it costs nothing while idle.

#include "comm/comm.h"
#include "comm/threads.h"

#include <atomic>
#include <cstdint>

struct ifaddrs;

#define NET_BROADCAST_PORT 4455
#define NET_BROADCAST_RECEIVE_SIZE 65535
#define NET_BROADCAST_MAX_ADDRESSES 64

struct net_broadcast_reg_rec {
    thread_rec_t thread;
    std::atomic<int> running;
    comm_net_broadcast_callback callback;
    void *user;
    int fd;       // bound UDP socket, -1 when none
    int stop_fd;  // eventfd that ends the listener's wait
    int port;     // port the socket is bound to
};

// Sends data as one datagram to every directed broadcast address, on port.
// The address argument is kept for callers that name a destination and has
// no effect. 0; failures are traced.
int net_broadcast_send(const void *data, int length, const char *address, int port);

// Binds the listening socket and starts the listener thread; a listener
// already running on rec is stopped first. 0, or -1 when the socket cannot
// be made or bound (nothing runs then).
int net_broadcast_register(net_broadcast_reg_rec *rec, comm_net_broadcast_callback callback, void *user);

// Stops the listener and waits for its thread; at once when none runs. 0.
int net_broadcast_deregister(net_broadcast_reg_rec *rec);

// Directed broadcast addresses (host order) of the IPv4 interfaces in list
// that are up and can broadcast, without repeats, at most capacity of them.
// The count.
int net_broadcast_addresses_from(const ifaddrs *list, uint32_t *out, int capacity);

// The addresses a discovery datagram goes to: those of the interfaces, or
// the list set by net_broadcast_set_addresses. The count.
int net_broadcast_addresses(uint32_t *out, int capacity);

// Seams for tests: replace the interface addresses by a list of dotted IPv4
// texts (count < 0 restores the interfaces; entries that do not parse are
// skipped), and the listening port (NET_BROADCAST_PORT by default; 0 lets
// the system choose one, found in the record's port or through
// comm_net_broadcast_listen_port).
void net_broadcast_set_addresses(const char *const *addresses, int count);
void net_broadcast_set_listen_port(int port);
int comm_net_broadcast_listen_port(void);
