// OnMsg end to end for a command that does nothing, beside its floor: RapidJSON parsing
// the same body and writing the same response, with nothing else.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <string>

#include "check/CheckMsgDeal.h"
#include "check/ProtocolHandlers.h"
#include "hostagent/hostlib/HostAgent.h"

namespace {

// "view" with no view type returns at once with an empty result: the command does nothing.
const std::string kBody =
    "{\"check\":\"view\",\"cmd_idx\":\"1234567\",\"view_type\":\"\",\"view_object\":\"/var/log\","
    "\"view_param\":\"1\",\"traceId\":\"7f1c2a9e-55d0-4c3b-9a8e-0d6e2b1f4c11\"}";

size_t g_nSunk = 0;

void BM_OnMsgEndToEnd(benchmark::State& state)
{
    hostagent::Settings().strLogFile = "/dev/null";
    hostagent::ReopenLog();
    hostagent::SetOutgoingSink([](const hostagent::_stOutMsg& msg) { g_nSunk += msg.strBody.size(); });
    CSingleton<CCheckMsgDeal>::NewInstance()->Init();
    CTalvexProHandler handler;
    for (auto _ : state) {
        handler.handler(kBody);
    }
    benchmark::DoNotOptimize(g_nSunk);
    CSingleton<CCheckMsgDeal>::GetInstance()->UnInit();
    CSingleton<CCheckMsgDeal>::RemoveInstance();
    hostagent::SetOutgoingSink(nullptr);
}
BENCHMARK(BM_OnMsgEndToEnd);

// The floor: parse the body, build and write the response, with no module code at all.
// `kFlags` selects the default recursive parse or the iterative one the module must use.
template <unsigned kFlags>
void BM_FloorParseAndWrite(benchmark::State& state)
{
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse<kFlags>(kBody.data(), kBody.size());
        benchmark::DoNotOptimize(doc.IsObject());

        rapidjson::Document rsp;
        rsp.SetObject();
        rapidjson::Document::AllocatorType& alloc = rsp.GetAllocator();
        rsp.AddMember("cmd_idx", rapidjson::Value("1234567", alloc), alloc);
        rsp.AddMember("check", rapidjson::Value("view", alloc), alloc);
        rsp.AddMember("check_ret", 0, alloc);
        rsp.AddMember("check_result", rapidjson::Value("done", alloc), alloc);
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        rsp.Accept(writer);
        g_nSunk += buffer.GetSize();
    }
    benchmark::DoNotOptimize(g_nSunk);
}
BENCHMARK_TEMPLATE(BM_FloorParseAndWrite, rapidjson::kParseDefaultFlags);
BENCHMARK_TEMPLATE(BM_FloorParseAndWrite, rapidjson::kParseIterativeFlag);

}  // namespace

BENCHMARK_MAIN();
