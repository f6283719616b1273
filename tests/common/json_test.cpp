// The run report's JSON: members in order, nesting, escapes, and numbers that JSON can hold.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "common/json.h"

using namespace mux;

namespace {

TEST(Json, WritesNestedMembersInOrder) {
  json_writer w;
  w.open_object();
  w.string("program", "packetmux");
  w.integer("exit_status", -1);
  w.open_object("input");
  w.string("name", "dir \"a\"\\b\n\x01.ts");
  w.close();
  w.open_array("cuts");
  w.open_object();
  w.number("from", 1.5);
  w.close();
  // An array element has no name, hence the null; the 2 asks for two decimals, where 1.5 above
  // gets three by default.
  w.number(nullptr, 2.25, 2);
  w.close();
  w.open_object("damage");
  w.close();
  // JSON has no notation for NaN, so the writer must put null in its place.
  w.number("duration", std::nan(""));
  w.boolean("cut", false);
  w.null("message");
  w.close();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"program\": \"packetmux\",\n"
            "  \"exit_status\": -1,\n"
            "  \"input\": {\n"
            "    \"name\": \"dir \\\"a\\\"\\\\b\\n\\u0001.ts\"\n"
            "  },\n"
            "  \"cuts\": [\n"
            "    {\n"
            "      \"from\": 1.500\n"
            "    },\n"
            "    2.25\n"
            "  ],\n"
            "  \"damage\": {},\n"
            "  \"duration\": null,\n"
            "  \"cut\": false,\n"
            "  \"message\": null\n"
            "}\n");
}

}  // namespace
