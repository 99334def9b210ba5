#pragma once
// Pairing agent on the system bus: while a Bluetooth connection is being
// made, BlueZ's daemon asks the registered default agent for the PIN of a
// device that is not paired yet. The agent answers that one device with the
// connection's PIN and refuses every other request. Without a system bus or
// a Bluetooth daemon the agent is not registered and the connection goes on
// (an already paired device needs no PIN).

#include <cstdint>

struct bt_agent;

// Registers an agent for the device (bdaddr_t byte order); null when it
// could not be registered.
bt_agent *bt_agent_start(const uint8_t address[6], const char *pin);
// Unregisters and frees it; null is allowed.
void bt_agent_stop(bt_agent *agent);

// The object path of a BlueZ device ends in "dev_XX_XX_XX_XX_XX_XX"; true
// when path names the device of address.
bool bt_agent_path_matches(const char *path, const uint8_t address[6]);
