// The record of framework calls the stand-in does not expect of this driver.
#include <standin/FrameworkUnexpected.h>

#include <standin/FrameworkHost.h>

#include <mutex>

namespace standin {
namespace {

std::mutex recordLock;
std::vector<std::string>& record() {
    static std::vector<std::string> calls;
    return calls;
}

}  // namespace

namespace framework {

void unexpectedCall(const char* method) noexcept {
    try {
        std::lock_guard<std::mutex> hold(recordLock);
        record().emplace_back(method);
    } catch (const std::exception&) {
        // Out of memory: the call still answers as it would; only the record is short.
    }
}

}  // namespace framework

std::vector<std::string> unexpectedFrameworkCalls() {
    std::lock_guard<std::mutex> hold(recordLock);
    return record();
}

void clearUnexpectedFrameworkCalls() {
    std::lock_guard<std::mutex> hold(recordLock);
    record().clear();
}

}  // namespace standin
