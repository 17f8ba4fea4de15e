// The host's message transmit service: delivers incoming messages to registered protocol
// handlers and carries outgoing messages to the management server.
#pragma once

#include <string>

class IProtocolHandler {
public:
    virtual ~IProtocolHandler() = default;
    // Called with the raw body of one incoming message.
    virtual void handler(const std::string& msg) = 0;
};

class IMsgTransmit {
public:
    // From now on every incoming message of `type` is handed to `handler`.
    virtual bool AddHandler(const std::string& type, IProtocolHandler* handler) = 0;
    // After it returns nothing more is delivered to `handler` (a delivery in flight has ended).
    virtual bool RemoveHandler(const std::string& type, IProtocolHandler* handler) = 0;
    // Hands one message with a JSON body to the server.
    virtual bool SendMsg(const std::string& type, const std::string& body, const std::string& traceId,
                         int nPriority, int nFlags) = 0;
    // The same, addressed to a named object.
    virtual bool SendObjMsg(const std::string& type, const std::string& body, const std::string& object,
                            const std::string& traceId, int nPriority, int nFlags) = 0;

protected:
    ~IMsgTransmit() = default;
};

// The live service; never null inside a running host.
IMsgTransmit* GetMsgTransmitInstance();
