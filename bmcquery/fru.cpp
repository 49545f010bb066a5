// fru: every FRU device's inventory (commands.h), decoded by FreeIPMI,
// which this command alone loads; in ipmi-fru's labels, or as JSON.
#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "bmcformat.h"
#include "bmcfru.h"
#include "bmcwalk.h"
#include "commands.h"

namespace bmcquery {

using bmcclient::JsonString;
using bmcclient::Outcome;

namespace {

// One FRU device's fields: the label ipmi-fru gives each, and its JSON key,
// in the order both print them; empty fields are left out, as there.
struct FruLine {
    // Used by the text output alone; the JSON calls pass an empty label.
    const char* label;
    const char* key;
    // Points into the caller's FruInventory and owns nothing, so a line must not outlive that
    // inventory. Here the lines last only for the call they are passed to.
    const std::string* value;
};

void PrintFruText(const bmcclient::FruDevice& d, const bmcclient::FruInventory& inv) {
    // A device without a name gets a general one, so the heading is never blank. ID and controller
    // address are in hexadecimal with at least two digits: 5 prints as 05h.
    std::printf("FRU Inventory Device: %s (ID %02Xh, controller %02Xh)\n\n",
                d.name.empty() ? "FRU Device" : d.name.c_str(), d.info.bDeviceId, d.info.bAddress);
    // Prints one area: its named fields, then its custom fields, then a blank line that sets it
    // off from the next. The key of each line is not used here.
    auto print = [](std::initializer_list<FruLine> lines, const std::vector<std::string>& custom, const char* what) {
        for (const FruLine& l : lines)
            if (!l.value->empty()) std::printf("  FRU %s: %s\n", l.label, l.value->c_str());
        // Custom fields have no label of their own, so each repeats the area's name; unlike the
        // named fields they are printed even when empty.
        for (const std::string& s : custom) std::printf("  FRU %s Custom Info: %s\n", what, s.c_str());
        std::printf("\n");
    };
    // Each area is printed on its own flag, so a device with only a board area shows just that
    // one.
    const auto& ch = inv.chassis;
    if (ch.fPresent)
        print({{"Chassis Type", "type", &ch.type},
               {"Chassis Part Number", "part_number", &ch.partNumber},
               {"Chassis Serial Number", "serial_number", &ch.serialNumber}},
              ch.custom, "Chassis");
    const auto& b = inv.board;
    if (b.fPresent)
        print({{"Board Manufacturing Date/Time", "manufacturing_date", &b.mfgDate},
               {"Board Manufacturer", "manufacturer", &b.manufacturer},
               {"Board Product Name", "product_name", &b.productName},
               {"Board Serial Number", "serial_number", &b.serialNumber},
               {"Board Part Number", "part_number", &b.partNumber},
               {"Board FRU File ID", "fru_file_id", &b.fileId}},
              b.custom, "Board");
    const auto& p = inv.product;
    if (p.fPresent)
        print({{"Product Manufacturer Name", "manufacturer", &p.manufacturer},
               {"Product Name", "name", &p.name},
               {"Product Part/Model Number", "part_number", &p.partNumber},
               {"Product Version", "version", &p.version},
               {"Product Serial Number", "serial_number", &p.serialNumber},
               {"Product Asset Tag", "asset_tag", &p.assetTag},
               {"Product FRU File ID", "fru_file_id", &p.fileId}},
              p.custom, "Product");
    // The fault comes after the areas, so whatever areas are marked present are still shown for a
    // device whose data is partly bad.
    if (inv.fault != bmcclient::FruInventory::Fault::kNone) std::printf("  FRU Error: %s\n\n", inv.error.c_str());
}

// Builds one area's object. Unlike the text, it keeps empty fields, as "", so that a present area
// has the same keys for every device.
std::string FruJsonArea(std::initializer_list<FruLine> lines, const std::vector<std::string>& custom) {
    std::string out = "{";
    // Each field can end in a comma without a check for the last one, because "custom" always
    // follows. A lone type of "X" gives {"type": "X", "custom": []}.
    for (const FruLine& l : lines) out += JsonString(l.key) + ": " + JsonString(*l.value) + ", ";
    out += "\"custom\": [";
    for (size_t i = 0; i < custom.size(); ++i) out += (i ? ", " : "") + JsonString(custom[i]);
    return out + "]}";
}

std::string FruJson(const bmcclient::FruDevice& d, const bmcclient::FruInventory& inv) {
    // Numbers are decimal here, where the text has hexadecimal: a controller address of 20h is
    // written as 32. area_size is the number of bytes held for the device, whether or not they
    // decode.
    std::string out = "{\"package\": " + std::to_string(d.iPackage) + ", \"index\": " + std::to_string(d.iFru) +
                      ", \"controller\": " + std::to_string(d.info.bAddress) +
                      ", \"id\": " + std::to_string(d.info.bDeviceId) + ", \"name\": " + JsonString(d.name) +
                      ", \"area_size\": " + std::to_string(d.area.size());
    // An absent area has no key at all, rather than null or an empty object, so a reader must test
    // for the key first.
    const auto& ch = inv.chassis;
    if (ch.fPresent)
        out += ", \"chassis\": " + FruJsonArea({{"", "type", &ch.type},
                                                {"", "part_number", &ch.partNumber},
                                                {"", "serial_number", &ch.serialNumber}},
                                               ch.custom);
    // manufacturing_time is the undecoded number behind the date text. It stands beside the board
    // object, not inside it, and is there only when the board is.
    const auto& b = inv.board;
    if (b.fPresent)
        out += ", \"board\": " +
               FruJsonArea({{"", "manufacturing_date", &b.mfgDate},
                            {"", "manufacturer", &b.manufacturer},
                            {"", "product_name", &b.productName},
                            {"", "serial_number", &b.serialNumber},
                            {"", "part_number", &b.partNumber},
                            {"", "fru_file_id", &b.fileId}},
                           b.custom) +
               ", \"manufacturing_time\": " + std::to_string(b.dwMfgTime);
    const auto& p = inv.product;
    if (p.fPresent)
        out += ", \"product\": " + FruJsonArea({{"", "manufacturer", &p.manufacturer},
                                                {"", "name", &p.name},
                                                {"", "part_number", &p.partNumber},
                                                {"", "version", &p.version},
                                                {"", "serial_number", &p.serialNumber},
                                                {"", "asset_tag", &p.assetTag},
                                                {"", "fru_file_id", &p.fileId}},
                                               p.custom);
    // "fault" and "error" appear together or not at all, so the presence of "fault" is enough to
    // tell a bad device from a good one.
    if (inv.fault != bmcclient::FruInventory::Fault::kNone)
        out += std::string(", \"fault\": ") + JsonString(bmcclient::FruFaultName(inv.fault)) +
               ", \"error\": " + JsonString(inv.error);
    return out + "}";
}

}  // namespace

// Every FRU device of every package, decoded by FreeIPMI; a device whose
// data is bad or unreadable is named so, and makes the exit status 1.
int RunFru(Call& c) {
    // The controller information is asked first because its package count tells ReadFruDevices how
    // many packages to walk.
    ResponseBlock rsp;
    if (int e = c.session.Ask(OP_GET_IPMI_INFO, 0, 0, &rsp, "controller information")) return e;
    std::vector<bmcclient::FruDevice> devices;
    bmcclient::FruPackageFailure failure;
    // Three things can stop the command after this, checked in this order: the walk got no answer
    // (exit status 3), a package's request failed, or a device was not served (exit status 1).
    const Outcome o = bmcclient::ReadFruDevices(&c.session.dialog(), c.session.link(), rsp.data.IpmiData.nPackages,
                                                &devices, &failure);
    // A walk cut short, or a package whose devices are not known, is told
    // alone, so that --json prints one document.
    if (o != Outcome::kAnswered) return c.session.Report(c.session.NoAnswer(), kExitNoAnswer);
    // A status of 0 means that no package failed; otherwise iPackage says which one did.
    if (failure.status != 0)
        return c.session.ReportStatus(failure.status, "FRU devices of package " + std::to_string(failure.iPackage),
                                      failure.iPackage);
    // Told before anything is printed, so that --json prints one document.
    for (const bmcclient::FruDevice& d : devices)
        if (!d.fServed) return c.session.Report(c.session.NotServed("FRU devices"), kExitStatus);
    // The decoder is made only once the devices are known, so a failure of the service is told as
    // such even where the library is absent. It is needed even when the list of devices is empty.
    bmcclient::FruDecoder freeipmi;
    if (!freeipmi.Loaded())
        return c.session.Report({"NO_FREEIPMI", "FRU data cannot be decoded: " + freeipmi.Error() +
                                                    "; FreeIPMI's library (libfreeipmi17) decodes it"},
                                kExitStatus);
    // From here on a bad device no longer ends the command: it raises the exit status and the loop
    // goes on. Returning early would leave the JSON array without its closing bracket.
    int exit = kExitOk;
    if (c.json) std::printf("[");
    for (size_t i = 0; i < devices.size(); ++i) {
        const bmcclient::FruDevice& d = devices[i];
        // Made anew for each device, so no area or fault of the one before can show up in this
        // one.
        bmcclient::FruInventory inv;
        freeipmi.Decode(d, &inv);
        if (inv.fault != bmcclient::FruInventory::Fault::kNone) {
            // The fault goes to standard error in both modes, besides its place in the output
            // itself, so it is seen when standard output is piped elsewhere.
            std::fprintf(stderr, "bmcquery: FRU device %u of package %u (%s): %s: %s\n", d.iFru, d.iPackage,
                         d.name.c_str(), bmcclient::FruFaultName(inv.fault), inv.error.c_str());
            // The larger value is kept, so a good device after a bad one does not set the status
            // back to 0.
            exit = std::max(exit, static_cast<int>(kExitStatus));
        }
        if (c.json) {
            // The separator goes before each object but the first, so the last needs no special
            // case.
            std::printf("%s%s", i ? ", " : "", FruJson(d, inv).c_str());
        } else {
            PrintFruText(d, inv);
        }
    }
    // With no devices this completes an empty array, [], which is still a valid document; the text
    // output is then empty.
    if (c.json) std::printf("]\n");
    return exit;
}

}  // namespace bmcquery
