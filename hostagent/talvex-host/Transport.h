// Where the module's messages come from and where what it sends goes. talvex-host has three
// forms, the JSON-lines stream, the one-shot check and the MQTT broker; main() takes each
// through the same four steps, in this order, around loading and unloading the module.
#pragma once

namespace talvexhost {

class ITransport {
public:
    virtual ~ITransport() = default;

    // Before the module is loaded: points the host's outgoing and upload sinks at this
    // transport and says what happens when a module ends the process. False (reported) when
    // the transport cannot work; the program then ends without loading the module.
    virtual bool Start() = 0;
    // With the module started: hands it messages until the transport has no more, a stop
    // signal comes or the reader has gone away.
    virtual void Run() = 0;
    // Once the module is unloaded and the sinks are cleared: lets go of connections.
    virtual void Stop() = 0;
    // Once the host's singletons are gone, after a run that was set up well: writes what is
    // still due and returns the program's exit status.
    virtual int Finish() = 0;
};

}  // namespace talvexhost
