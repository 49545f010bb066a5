// A request block from named fields, for tests that build requests by hand:
//
//   RequestBlock rq = vantix_test::RequestOf({.opCode = OP_GET_SENSOR_READING, .iUnit = 3});
//
// Fields are named in the block's order. Those not named are 0, but
// cbMaxSize, which is the whole data field (41 bytes), as the client library
// asks; a test of the size check names it.
#ifndef VANTIX_TESTS_REQUEST_FIELDS_H
#define VANTIX_TESTS_REQUEST_FIELDS_H

#include "pipedata.h"

namespace vantix_test {

struct RequestFields {
    Index opCode = 0;
    Index status = 0;
    Index cbMaxSize = sizeof(ResponseBlock::data);
    Index iPackage = 0;
    Index iUnit = 0;
    ParamsType params = {};
};

inline RequestBlock RequestOf(const RequestFields& f) {
    RequestBlock rq{};
    rq.opCode = f.opCode;
    rq.status = f.status;
    rq.cbMaxSize = f.cbMaxSize;
    rq.iPackage = f.iPackage;
    rq.iUnit = f.iUnit;
    rq.params = f.params;
    return rq;
}

}  // namespace vantix_test

#endif
