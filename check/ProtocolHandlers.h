// The two protocol handlers the module registers with the message transmit service.
#pragma once

#include <string>

#include "host/MsgTransmit.h"

// "T_MSG_CHECK": parses the body and hands it to the dispatcher.
class CTalvexProHandler : public IProtocolHandler {
public:
    void handler(const std::string& msg) override;
};

// "T_MSG_UNINSTALL": turns the message into an "uninstall" check command.
class CCheckUninstallProHandler : public IProtocolHandler {
public:
    void handler(const std::string& msg) override;
};
