// How a source is named in the lines about it, and which sources are live: the same
// on every system, whatever kinds of source a build can open.
#include "Sources.h"

namespace torven::positionlib {

std::string sourceName(const SourceSetting& source) {
    switch (source.kind) {
    case SourceKind::File:
        return "capture " + source.path;
    case SourceKind::Serial:
        return "serial port " + source.path;
    case SourceKind::Tcp:
        return (source.host.find(':') != std::string::npos ? "[" + source.host + "]"
                                                           : source.host) +
               ":" + source.port;
    }
    return "the source";
}

bool isLive(const SourceSetting& source) { return source.kind != SourceKind::File; }

}  // namespace torven::positionlib
