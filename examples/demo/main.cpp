// qel-demo FILE: a small application that logs into a DLT file through the library: all five
// levels, a limited record, a protobuf record and a KPI measurement.
#include <iostream>
#include <string>

#include <qel/base/demo/DemoStatus.pb.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/KPIMonitor.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/Logger.h>

namespace demo {

// Register with the output and echo to standard output.
const unsigned int OUTPUT_MASK = 0x500;

class Sensor {
public:
    void run();

private:
    // The default mask plus VERBOSE, so that all five levels show.
    static qel::base::log::ContextStandard s_Log;
    // KPI batches travel through a context of their own.
    static qel::base::log::ContextStandard s_Kpi;
};

qel::base::log::ContextStandard Sensor::s_Log(typeid(Sensor), nullptr, 0xD1F);
qel::base::log::ContextStandard Sensor::s_Kpi(typeid(Sensor), "KPI");

void Sensor::run() {
    s_Log.fatal("fatal: %s", "the demo does not abort");
    s_Log.error("error: code %d", 42);
    s_Log.warn("warn: temperature %.1f above %d", 81.5, 80);
    s_Log.debug("debug: %u samples read", 16u);
    s_Log.verbose("verbose: raw value 0x%04x", 0xbeef);

    // Only records 1, 10 and 20 of the 25 pass; each carries the limiter's description.
    qel::base::log::LimitByCount everyTenth(10);
    for (int i = 1; i <= 25; ++i)
        s_Log.debug(&everyTenth, "limited: poll %d", i);

    NDemo::DemoStatus status;
    status.set_sensor("cabin");
    status.set_temperature(21.5);
    for (unsigned int s = 0; s < 4; ++s)
        status.add_samples(200 + s);
    s_Log.debug(status);

    qel::base::log::KPIMonitor kpi(&s_Kpi, "demo.calibration", 1000, nullptr);
    kpi.start("calibration");
    unsigned long sum = 0;
    for (unsigned long i = 0; i < 1000000; ++i)
        sum += i % 7;
    kpi.end("calibration");
    kpi.flush();
    s_Log.debug("calibration checksum %lu", sum);
}

}  // namespace demo

int main(int argc, char** argv) {
    using qel::base::log::Logger;
    if (argc != 2) {
        std::cerr << "usage: qel-demo FILE.dlt" << std::endl;
        return 2;
    }
    if (!Logger::create("DEMO", "qel logging demo", "ECU1", nullptr, demo::OUTPUT_MASK, 1024, 100,
                        true, false) ||
        !Logger::startFile(argv[1], true)) {
        std::cerr << "qel-demo: cannot log into " << argv[1] << std::endl;
        return 1;
    }
    Logger::finishInit();
    demo::Sensor().run();
    Logger::reset(false);
    return 0;
}
