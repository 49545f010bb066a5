// FRU inventory areas for tests, built as a writer of FRU data builds them:
// a common header, a board area of the given fields (English, no
// manufacturing time) and, when product fields are given, a product area;
// every area padded to whole 8-byte units and its checksum right.
//
//   std::vector<Byte> area = vantix_test::FruArea({"Vantix", "Mainboard X7", "BSN0004711", "MB-7000-03"});
#ifndef VANTIX_TESTS_SUPPORT_FRU_AREA_H
#define VANTIX_TESTS_SUPPORT_FRU_AREA_H

#include <algorithm>
#include <string>
#include <vector>

#include "svccomn.h"

namespace vantix_test {

// Fields as 8-bit ASCII after head, the end mark, padding, the length in
// head[1] and the checksum.
inline std::vector<Byte> FruInfoArea(std::vector<Byte> head, const std::vector<std::string>& texts) {
    for (const std::string& t : texts) {
        head.push_back(static_cast<Byte>(0xC0 | t.size()));
        head.insert(head.end(), t.begin(), t.end());
    }
    head.push_back(0xC1);  // no more fields
    while ((head.size() + 1) % 8 != 0) head.push_back(0);
    head.push_back(0);
    head[1] = static_cast<Byte>(head.size() / 8);
    Byte sum = 0;
    for (Byte b : head) sum = static_cast<Byte>(sum + b);
    head.back() = static_cast<Byte>(0x100 - sum);
    return head;
}

inline std::vector<Byte> FruArea(const std::vector<std::string>& board, const std::vector<std::string>& product = {}) {
    const std::vector<Byte> b = FruInfoArea({0x01, 0, 0x19, 0, 0, 0}, board);
    const std::vector<Byte> p = product.empty() ? std::vector<Byte>{} : FruInfoArea({0x01, 0, 0x19}, product);
    Byte header[8] = {0x01, 0x00, 0x00, 0x01, static_cast<Byte>(p.empty() ? 0 : 1 + b.size() / 8), 0x00, 0x00, 0x00};
    Byte sum = 0;
    for (Byte x : header) sum = static_cast<Byte>(sum + x);
    header[7] = static_cast<Byte>(0x100 - sum);
    std::vector<Byte> area(sizeof(header) + b.size() + p.size());
    std::copy(header, header + sizeof(header), area.begin());
    std::copy(b.begin(), b.end(), area.begin() + sizeof(header));
    std::copy(p.begin(), p.end(), area.begin() + static_cast<std::ptrdiff_t>(sizeof(header) + b.size()));
    return area;
}

}  // namespace vantix_test

#endif
