// interpretrule: how the build's copy of FreeIPMI's built-in sensor
// interpretation rules (bmcinterpretrules.h, written by bmcrules_gen) gives
// a verdict. One home for the combination, because two programs rely on it
// giving FreeIPMI's answers: the generator, which asks FreeIPMI every
// answer the copy will give and writes nothing when one differs, and
// bmcstate.cpp, which gives them at run time without loading FreeIPMI.
//
//   const DiscreteRule* r = FindRule(kDiscreteRules, n, 0x6F, 0x08);
//   unsigned char s = r ? DiscreteState(*r, bits, fIgnoreUnrecognized) : kUnknown;
//   unsigned char t = ThresholdState(kThresholdStates, thresholdBits);
//
// States are FreeIPMI's numbers (IPMI_INTERPRET_STATE_*). Header only,
// needing nothing of FreeIPMI.
#ifndef VANTIX_BMCCACHE_CLIENTKIT_INTERPRETRULE_H
#define VANTIX_BMCCACHE_CLIENTKIT_INTERPRETRULE_H

#include <cstddef>
#include <cstdint>

namespace bmcclient {
namespace interpretrule {

constexpr unsigned char kNominal = 0, kWarning = 1, kCritical = 2, kUnknown = 3;

// A threshold comparison's six bits; the two above them may read as 1
// and mean nothing.
constexpr unsigned kThresholdBits = 0x3F;
constexpr unsigned kThresholdCombinations = kThresholdBits + 1;

// A discrete sensor's state bits that FreeIPMI reads; the sixteenth is
// reserved and passed over.
constexpr unsigned kStateBits = 15;

// The rules of one event/reading type code and sensor type.
struct DiscreteRule {
    unsigned char eventReadingType;
    unsigned char sensorType;
    unsigned char noEvent;           // the state with no bit asserted
    unsigned char bits[kStateBits];  // each bit's state; kUnknown for one FreeIPMI has no rule for
};

inline unsigned char ThresholdState(const unsigned char (&states)[kThresholdCombinations], std::uint16_t bits) {
    return states[bits & kThresholdBits];
}

// The worst state among the asserted bits (nothing asserted: the rule's
// own), nominal the least. A bit without a rule makes the sensor unknown,
// unless fIgnoreUnrecognized (ipmi-sensors' --ignore-unrecognized-events,
// which ipmi_exporter gives ipmimonitoring): then it counts for nothing.
inline unsigned char DiscreteState(const DiscreteRule& rule, std::uint16_t bits, bool fIgnoreUnrecognized) {
    bits &= static_cast<std::uint16_t>((1u << kStateBits) - 1);
    if (bits == 0) return rule.noEvent;
    unsigned char worst = kNominal;
    for (unsigned k = 0; k < kStateBits; ++k) {
        if ((bits & (1u << k)) == 0) continue;
        const unsigned char s = rule.bits[k];
        if (s == kUnknown) {
            if (!fIgnoreUnrecognized) return kUnknown;
        } else if (s > worst) {
            worst = s;
        }
    }
    return worst;
}

// The rule of a type code and sensor type in rules sorted by both; null
// where FreeIPMI has none (every state then unknown).
inline const DiscreteRule* FindRule(const DiscreteRule* rules, std::size_t n, unsigned char eventReadingType,
                                    unsigned char sensorType) {
    const unsigned key = (static_cast<unsigned>(eventReadingType) << 8) | sensorType;
    std::size_t lo = 0, hi = n;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        const unsigned k = (static_cast<unsigned>(rules[mid].eventReadingType) << 8) | rules[mid].sensorType;
        if (k == key) return &rules[mid];
        if (k < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

}  // namespace interpretrule
}  // namespace bmcclient

#endif
