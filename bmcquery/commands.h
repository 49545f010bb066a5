// commands: what the command table (bmcquery.cpp) hands each command's
// handler, and the handlers themselves, one file a concern:
//   controller.cpp  info, package, chassis, power, watchdog
//   sensors.cpp     reading, sdr, sensors
//   sel.cpp         sel, sel --follow
//   fru.cpp         fru
//
//   Call call{session, choice, json, fOption, optionValue, fFollow};
//   return RunInfo(call);   // the exit status; every failure told already
//
// A handler prints its answer on standard output and tells its failures
// through call.session (session.h), which main owns for the whole run. It
// may turn call.sensor from a name or record ID into package and index.
#ifndef VANTIX_BMCQUERY_COMMANDS_H
#define VANTIX_BMCQUERY_COMMANDS_H

#include <string>

#include "pipedata.h"
#include "session.h"

namespace bmcquery {

// How a command that asks one sensor was told which: by the record's ID
// string, by its record ID (the exporter's id label), or by package and
// index (the IDX column of the sensors table).
struct SensorChoice {
    enum Kind { kIndex, kName, kRecordId } kind = kIndex;
    Index iPackage = 0, iSensor = 0;
    std::string name;
    Index recordId = 0;
};

// What a handler gets: the session, the sensor or package asked, the
// command's option.
struct Call {
    Session& session;
    SensorChoice sensor;  // the package alone for package, in iPackage
    bool json;
    bool fOption;  // the command's option was given, with this value
    Index option;
    bool fFollow = false;  // sel --follow
};

// The chassis, power, watchdog and event log live on the BMC, package 0.
constexpr Index kBmc = 0;

int RunInfo(Call& c);
int RunPackage(Call& c);
int RunChassis(Call& c);
int RunPower(Call& c);
int RunWatchdog(Call& c);

int RunReading(Call& c);
int RunSdr(Call& c);
int RunSensors(Call& c);

int RunSel(Call& c);  // with c.fFollow, the follow until SIGINT or SIGTERM

int RunFru(Call& c);

}  // namespace bmcquery

#endif
