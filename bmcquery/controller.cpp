// controller: the controller's own facts, each one question and a list of
// fields: info, package, chassis, power and watchdog (commands.h).
#include <cstdio>
#include <string>

#include "bmcformat.h"
#include "bmcwalk.h"
#include "commands.h"
#include "output.h"

namespace bmcquery {

namespace {

// The layout tag says which fields the service could fill (9 and up: the
// firmware's); it means nothing to a reader, so the text leaves it and the
// raw revision bytes to JSON and gives the revisions as bmc-info does.
Fields InfoFields(const IpmiInfoType& info) {
    Fields f{Str("status", "OK"), Num("layout", info.bVersion)};
    // back() is the layout field only while it is the last one in the list, so the mark has to be
    // set before anything more is appended.
    f.back().fJsonOnly = true;
    // With a layout below 9 both firmware texts are left out, for text and JSON alike; the raw
    // bytes that follow are listed whatever the layout.
    if (info.bVersion >= 9) {
        f.push_back(Str("firmware version", bmcclient::FirmwareText(info.bDevRev, info.bFWRev1, info.bFWRev2)));
        f.push_back(Str("firmware revision", bmcclient::FirmwareRevision(info.bFWRev1, info.bFWRev2)));
    }
    // The fields are taken by value because the elements of an initializer list are const:
    // fJsonOnly can be set on a copy only.
    for (Field raw : {Hex("firmware revision 1", info.bFWRev1), Hex("firmware revision 2", info.bFWRev2)}) {
        raw.fJsonOnly = true;
        f.push_back(raw);
    }
    // Written out as key, text form and JSON form; here both forms are the same decimal number.
    f.push_back({"device revision", std::to_string(info.bDevRev), std::to_string(info.bDevRev)});
    f.push_back(Num("packages", info.nPackages));
    f.push_back(Num("sensors", info.nSensors));
    f.push_back(Num("FRUs", info.nFRUs));
    return f;
}

Fields PackageFields(Index iPackage, const PkgInfoType& pkg) {
    // The package index is the one the user asked for, handed in by RunPackage, not something read
    // from the answer. The version text is passed with the size of its field, which bounds it.
    return {Str("status", "OK"),
            Num("package", iPackage),
            Hex("address", pkg.bAddr),
            Str("firmware version", bmcclient::FixedText(pkg.szFWVersion, sizeof(pkg.szFWVersion))),
            Num("sensors", pkg.nSensors),
            Num("FRUs", pkg.nFRUs)};
}

Fields ChassisFields(const ChassisStatusStruct& c) {
    // The restore policy and the last power event are codes that bmcclient turns into words. The
    // other values are flags, and Flag takes its word for true first: swapping the two words would
    // report the opposite state.
    return {Str("status", "OK"),
            Flag("system power", c.fPowerOn, "on", "off"),
            Bool("power overload", c.fPowerOverload),
            Flag("interlock", c.fInterlock, "active", "inactive"),
            Bool("power fault", c.fPowerFault),
            Bool("power control fault", c.fPowerControlFault),
            Str("power restore policy", bmcclient::RestorePolicyText(c.bRestorePolicy)),
            Str("last power event", bmcclient::LastPowerEventText(c.bLastPowerEvent)),
            Flag("chassis intrusion", c.fIntrusion, "active", "inactive"),
            Flag("front panel lockout", c.fFrontPanelLockout, "active", "inactive"),
            Bool("drive fault", c.fDriveFault),
            Bool("cooling/fan fault", c.fCoolingFault)};
}

Fields PowerFields(const PowerReadingStruct& p) {
    // The time stamp has two forms, a readable time for text and the controller's plain number for
    // JSON, so that a program need not parse a date. The statistics period stays in milliseconds
    // as it was received.
    return {Str("status", "OK"),
            Measure("current power", p.wCurrentWatts, "Watts"),
            Measure("minimum power", p.wMinimumWatts, "Watts"),
            Measure("maximum power", p.wMaximumWatts, "Watts"),
            Measure("average power", p.wAverageWatts, "Watts"),
            {"time stamp", bmcclient::ControllerTimeText(p.dwTimestamp), std::to_string(p.dwTimestamp)},
            Measure("statistics period", p.dwPeriodMs, "milliseconds"),
            Flag("power measurement", p.fMeasurementActive, "Active", "Not Available")};
}

Fields WatchdogFields(const WatchdogTimerStruct& w) {
    // Both countdowns are counted in tenths of a second. Text gets bmcclient's wording, JSON a
    // decimal number of seconds.
    auto countdown = [](const std::string& key, Word v) {
        char sz[32];
        // Quotient and remainder give the one decimal exactly, with no floating point: 605 becomes
        // 60.5, and 7 becomes 0.7.
        std::snprintf(sz, sizeof(sz), "%u.%u", static_cast<unsigned>(v / 10), static_cast<unsigned>(v % 10));
        return Field{key, bmcclient::CountdownText(v), sz};
    };
    return {Str("status", "OK"),
            Str("timer use", bmcclient::WatchdogUseText(w.bTimerUse)),
            Flag("timer", w.fRunning, "Running", "Stopped"),
            Flag("logging", w.fLogging, "Enabled", "Disabled"),
            Str("timeout action", bmcclient::WatchdogActionText(w.bTimeoutAction)),
            Str("pre-timeout interrupt", bmcclient::WatchdogPreTimeoutText(w.bPreTimeoutInterrupt)),
            Measure("pre-timeout interval", w.bPreTimeoutIntervalSec, "seconds"),
            Str("expiration flags", bmcclient::WatchdogExpirationText(w.bExpirationFlags)),
            countdown("initial countdown", w.wInitialCountdown),
            countdown("present countdown", w.wPresentCountdown)};
}

}  // namespace

int RunInfo(Call& c) {
    ResponseBlock rsp;
    // A nonzero result is the exit status, with the failure already told, so the handler only
    // passes it on. rsp is read after a zero result alone.
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
    PrintFields(InfoFields(rsp.data.IpmiData), c.json);
    return kExitOk;
}

int RunPackage(Call& c) {
    ResponseBlock rsp;
    // Run has checked only that the index parses as a 32-bit number. Whether there is such a
    // package is left to the answer, and the index goes into the question's name so that a failure
    // says which package was asked.
    const Index p = c.sensor.iPackage;
    if (int e = c.session.Ask(OP_GET_PACKAGE_INFO, p, 0, &rsp, "package " + std::to_string(p))) return e;
    PrintFields(PackageFields(p, rsp.data.PkgData), c.json);
    return kExitOk;
}

int RunChassis(Call& c) {
    // The structure named in the template argument is what tells this question from those of
    // RunPower and RunWatchdog; the dialog, the link and package 0 are the same in all three.
    const auto a = bmcclient::Ask<ChassisStatusStruct>(&c.session.dialog(), c.session.link(), kBmc);
    // CheckController has to come before a.value is used: it turns a missing answer or a failure
    // into an exit status, told under the name given here.
    if (int e = c.session.CheckController("chassis status", a)) return e;
    PrintFields(ChassisFields(a.value), c.json);
    return kExitOk;
}

int RunPower(Call& c) {
    const auto a = bmcclient::Ask<PowerReadingStruct>(&c.session.dialog(), c.session.link(), kBmc);
    // A BMC without DCMI ends here with exit status 1, as the usage text promises, and no fields
    // are printed.
    if (int e = c.session.CheckController("DCMI power reading", a)) return e;
    PrintFields(PowerFields(a.value), c.json);
    return kExitOk;
}

int RunWatchdog(Call& c) {
    const auto a = bmcclient::Ask<WatchdogTimerStruct>(&c.session.dialog(), c.session.link(), kBmc);
    // As with the other handlers, nothing has gone to standard output yet when this returns early,
    // so a failure is never mixed with half a list of fields.
    if (int e = c.session.CheckController("watchdog timer", a)) return e;
    PrintFields(WatchdogFields(a.value), c.json);
    return kExitOk;
}

}  // namespace bmcquery
