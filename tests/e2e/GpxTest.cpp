// --gpx: each reported fix as a point of a GPX 1.1 track, read back with libxml2.
#include "ShellCommand.h"
#include "Nmea.h"
#include "SimProcess.h"

#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>

#include <fstream>
#include <memory>

namespace e2e {
namespace {

using nlohmann::json;

template <typename T, void (*free)(T*)>
struct Freer {
    void operator()(T* object) const { free(object); }
};
using Document = std::unique_ptr<xmlDoc, Freer<xmlDoc, xmlFreeDoc>>;

// Whether the document is valid by the GPX schema's rules for what it holds.
bool validTrack(xmlDoc* document, std::string& errors) {
    const std::unique_ptr<xmlSchemaParserCtxt, Freer<xmlSchemaParserCtxt, xmlSchemaFreeParserCtxt>>
        parser(xmlSchemaNewParserCtxt(TORVEN_GPX_SCHEMA));
    const std::unique_ptr<xmlSchema, Freer<xmlSchema, xmlSchemaFree>> schema(
        xmlSchemaParse(parser.get()));
    if (!schema) {
        errors = "the schema did not load";
        return false;
    }
    const std::unique_ptr<xmlSchemaValidCtxt, Freer<xmlSchemaValidCtxt, xmlSchemaFreeValidCtxt>>
        validation(xmlSchemaNewValidCtxt(schema.get()));
    xmlSchemaSetValidStructuredErrors(
        validation.get(),
        [](void* to, xmlErrorPtr error) {
            *static_cast<std::string*>(to) += std::string(error->message);
        },
        &errors);
    return xmlSchemaValidateDoc(validation.get(), document) == 0;
}

std::string attribute(xmlNode* node, const char* name) {
    xmlChar* value = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
    const std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

std::string textOf(xmlNode* node) {
    xmlChar* value = xmlNodeGetContent(node);
    const std::string text = value != nullptr ? reinterpret_cast<const char*>(value) : "";
    xmlFree(value);
    return text;
}

bool named(xmlNode* node, const char* name) {
    return node->type == XML_ELEMENT_NODE &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::vector<xmlNode*> children(xmlNode* parent, const char* name) {
    std::vector<xmlNode*> found;
    for (xmlNode* child = parent != nullptr ? parent->children : nullptr; child != nullptr;
         child = child->next) {
        if (named(child, name)) {
            found.push_back(child);
        }
    }
    return found;
}

TEST(Gpx, EachReportedFixIsATrackPoint) {
    TemporaryFolder folder;
    const fs::path track = folder.path() / "drive.gpx";
    const Finished run = runSim({"--json", "--clock", fixedClock, "--store",
                                 (folder.path() / "store").string(), "--gpx", track.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<json> data = recordsOf(records(run.out), "data");
    ASSERT_GT(data.size(), 100u);
    // A segment for each stretch of fixes: the sensor leaving READY after a fix ends
    // one.
    std::vector<std::size_t> stretches{0};
    for (const json& record : records(run.out)) {
        if (record["class"] == "data") {
            ++stretches.back();
        } else if (record["class"] == "state" && record["state"] != "READY" &&
                   stretches.back() > 0) {
            stretches.push_back(0);
        }
    }
    if (stretches.back() == 0) {
        stretches.pop_back();
    }
    ASSERT_EQ(stretches.size(), 2u) << "the drive has one tunnel";

    const Document document(xmlReadFile(track.c_str(), nullptr, XML_PARSE_NONET));
    ASSERT_TRUE(document) << "not XML";
    std::string errors;
    EXPECT_TRUE(validTrack(document.get(), errors)) << errors;
    xmlNode* root = xmlDocGetRootElement(document.get());
    ASSERT_TRUE(named(root, "gpx"));
    EXPECT_EQ(attribute(root, "version"), "1.1");
    ASSERT_NE(root->ns, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(root->ns->href),
                 "http://www.topografix.com/GPX/1/1");

    const std::vector<xmlNode*> tracks = children(root, "trk");
    ASSERT_EQ(tracks.size(), 1u);
    const std::vector<xmlNode*> segments = children(tracks[0], "trkseg");
    ASSERT_EQ(segments.size(), stretches.size());
    std::vector<xmlNode*> points;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const std::vector<xmlNode*> held = children(segments[i], "trkpt");
        EXPECT_EQ(held.size(), stretches[i]) << "segment " << i;
        points.insert(points.end(), held.begin(), held.end());
    }
    ASSERT_EQ(points.size(), data.size()) << "one point per data report";
    for (std::size_t i = 0; i < points.size(); ++i) {
        SCOPED_TRACE("point " + std::to_string(i) + " and " + data[i].dump());
        EXPECT_EQ(std::stod(attribute(points[i], "lat")),
                  data[i]["latitude_degrees"].get<double>());
        EXPECT_EQ(std::stod(attribute(points[i], "lon")),
                  data[i]["longitude_degrees"].get<double>());
        const std::vector<xmlNode*> elevation = children(points[i], "ele");
        ASSERT_EQ(elevation.size(), 1u);
        EXPECT_EQ(std::stod(textOf(elevation[0])),
                  data[i]["altitude_sealevel_meters"].get<double>())
            << "the sea-level altitude";
        const std::vector<xmlNode*> time = children(points[i], "time");
        ASSERT_EQ(time.size(), 1u);
        EXPECT_EQ(textOf(time[0]), data[i]["timestamp"]);
        // The drive's GGA sentences give the geoid 47.3 m above the ellipsoid, and
        // its proprietary sentences the GGA's sea-level altitude.
        const std::vector<xmlNode*> geoid = children(points[i], "geoidheight");
        ASSERT_EQ(geoid.size(), 1u);
        EXPECT_EQ(textOf(geoid[0]), "47.3");
        EXPECT_NEAR(data[i]["altitude_ellipsoid_meters"].get<double>() -
                        data[i]["altitude_sealevel_meters"].get<double>(),
                    47.3, 1e-9);
        const std::vector<xmlNode*> radius =
            children(children(points[i], "extensions").at(0), "error_radius_meters");
        ASSERT_EQ(radius.size(), 1u);
        EXPECT_EQ(std::stod(textOf(radius[0])), data[i]["error_radius_meters"].get<double>());
        EXPECT_STREQ(reinterpret_cast<const char*>(radius[0]->ns->href),
                     "urn:torven-location:gpx:1");
    }
}

// A reader of the records that goes away ends the run, and never cuts the track short:
// it is closed whole, and the run ends without a word, with the status a shell gives a
// program SIGPIPE ended.
TEST(Gpx, AReaderThatGoesAwayEndsTheRunWithTheTrackWhole) {
    for (const std::string form : {"", "--json"}) {
        SCOPED_TRACE(form.empty() ? "the table" : "JSON Lines");
        TemporaryFolder folder;
        const Finished run =
            runShell("({sim} " + form + " --store s.store --gpx t.gpx; echo $? >status) | head -1",
                     folder.path());
        EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "head's one line";
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(readFile(folder.path() / "status"), "141\n");
        const Document document(
            xmlReadFile((folder.path() / "t.gpx").c_str(), nullptr, XML_PARSE_NONET));
        ASSERT_TRUE(document) << "not XML: " << readFile(folder.path() / "t.gpx").substr(0, 300);
        std::string errors;
        EXPECT_TRUE(validTrack(document.get(), errors)) << errors;
    }
}

// The geoid's height comes from the two altitudes the sensor holds; without the
// height above the ellipsoid a point has none.
TEST(Gpx, AGeoidHeightOnlyWhereTheSensorHoldsBothAltitudes) {
    const std::string pzxfi = nmeaSentence("PZXFI,101500.00,4807.038,N,01131.000,E,545.4,5.5");
    const struct {
        const char* legend;
        std::string capture;
        std::vector<std::string> geoidHeight;  // of the one point
    } cases[] = {
        {"a GGA with both altitudes",
         nmeaSentence("GPGGA,101500.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,47.0,M,,") + pzxfi,
         {"47"}},
        {"a geoid below the ellipsoid",
         nmeaSentence("GPGGA,101500.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,-19.6,M,,") +
             pzxfi,
         {"-19.6"}},
        {"a GGA without its geoid separation",
         nmeaSentence("GPGGA,101500.00,4807.0380,N,01131.0000,E,1,08,0.9,545.4,M,,M,,") + pzxfi,
         {}},
        {"the proprietary sentence alone", pzxfi, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.legend);
        TemporaryFolder folder;
        const fs::path capture = folder.path() / "capture.nmea";
        std::ofstream(capture, std::ios::binary) << c.capture;
        const fs::path track = folder.path() / "track.gpx";
        const Finished run =
            runSim({"--json", "--clock", fixedClock, "--store", (folder.path() / "store").string(),
                    "--gpx", track.string(), capture.string()});
        ASSERT_EQ(run.status, 0) << run.err;

        const Document document(xmlReadFile(track.c_str(), nullptr, XML_PARSE_NONET));
        ASSERT_TRUE(document) << "not XML";
        std::string errors;
        EXPECT_TRUE(validTrack(document.get(), errors)) << errors;
        xmlNode* root = xmlDocGetRootElement(document.get());
        const std::vector<xmlNode*> points =
            children(children(children(root, "trk").at(0), "trkseg").at(0), "trkpt");
        ASSERT_EQ(points.size(), 1u);
        std::vector<std::string> geoidHeight;
        for (xmlNode* element : children(points[0], "geoidheight")) {
            geoidHeight.push_back(textOf(element));
        }
        EXPECT_EQ(geoidHeight, c.geoidHeight);
    }
}

}  // namespace
}  // namespace e2e
