// The stand-in's knobs: what each accepts, and the name and reason of what it refuses.

#include "stub_config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using vars = std::map<std::string, std::string>;

// Acts like getenv over the test's map: nullptr for a missing name, so unset and empty stay
// distinct. The returned pointer belongs to the map entry and is good only while that entry is
// unchanged.
const char* lookup(const char* name, void* context) {
  const auto& v = *static_cast<const vars*>(context);
  const auto it = v.find(name);
  return it == v.end() ? nullptr : it->second.c_str();
}

TEST(StubConfig, DefaultsToOneChipWithASerialAtBusTwoPortOne) {
  vars v;
  stub_config cfg;
  // An empty optional is success, so ASSERT_FALSE checks that nothing was refused.
  ASSERT_FALSE(parse_stub_config(lookup, &v, &cfg));
  ASSERT_EQ(cfg.chips.size(), 1u);
  EXPECT_EQ(cfg.chips[0].path, "2-1");
  EXPECT_EQ(cfg.chips[0].bus, 2);
  EXPECT_EQ(cfg.chips[0].ports, std::vector<uint8_t>{1});
  // Comparing the optional with a string also fails if the chip has no serial at all.
  EXPECT_EQ(cfg.chips[0].serial, default_serial(0));
  EXPECT_FALSE(cfg.unplug_after);
  EXPECT_FALSE(cfg.fail_write);
}

TEST(StubConfig, ChipsWithHubPathsSerialsAndFaults) {
  // One chip for each serial form: no "=", a bare "=", and "=BOARD7". The claimed list names its
  // chips in another order than the chip list, which shows that matching goes by path and not by
  // position.
  vars v{{"KESTO_USB_CHIPS", "2-1,1-4.2.7=,3-9=BOARD7"},
         {"KESTO_USB_DENIED", "3-9"},
         {"KESTO_USB_CLAIMED", "1-4.2.7,2-1"},
         {"KESTO_USB_UNPLUG_AFTER", "40"},
         {"KESTO_USB_FAIL_WRITE", "7"},
         {"KESTO_USB_LOCK_DIR", "/tmp/locks"}};
  stub_config cfg;
  ASSERT_FALSE(parse_stub_config(lookup, &v, &cfg));
  ASSERT_EQ(cfg.chips.size(), 3u);
  EXPECT_EQ(cfg.chips[1].bus, 1);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(cfg.chips[1].ports, (std::vector<uint8_t>{4, 2, 7}));
  EXPECT_FALSE(cfg.chips[1].serial);  // "=" alone: an unprogrammed chip
  EXPECT_EQ(cfg.chips[2].serial, "BOARD7");
  EXPECT_EQ(cfg.chips[0].serial, default_serial(0));
  EXPECT_TRUE(cfg.chips[0].claimed && cfg.chips[1].claimed && !cfg.chips[2].claimed);
  EXPECT_TRUE(cfg.chips[2].denied && !cfg.chips[0].denied && !cfg.chips[1].denied);
  EXPECT_EQ(cfg.unplug_after, 40u);
  EXPECT_EQ(cfg.fail_write, 7u);
  EXPECT_EQ(cfg.lock_dir, "/tmp/locks");
}

// Set but empty differs from unset, which would give the default chip "2-1".
TEST(StubConfig, EmptyChipListMeansNoDevice) {
  vars v{{"KESTO_USB_CHIPS", ""}};
  stub_config cfg;
  ASSERT_FALSE(parse_stub_config(lookup, &v, &cfg));
  EXPECT_TRUE(cfg.chips.empty());
}

// Each row sets a single variable, so the DENIED and CLAIMED rows are checked against the default
// chip list, "2-1". That is why "2-2" counts as unknown there.
TEST(StubConfig, RefusesMalformedKnobsByName) {
  const struct {
    vars v;
    const char* name;
    const char* reason;
  } rows[] = {
      {{{"KESTO_USB_CHIPS", "2"}}, "KESTO_USB_CHIPS", "\"2\" is not BUS-PORT[.PORT...]"},
      {{{"KESTO_USB_CHIPS", "0-1"}},
       "KESTO_USB_CHIPS",
       "bus of \"0-1\" is not a number from 1 to 255"},
      {{{"KESTO_USB_CHIPS", "2-1.256"}},
       "KESTO_USB_CHIPS",
       "port \"256\" of \"2-1.256\" is not a number from 1 to 255"},
      {{{"KESTO_USB_CHIPS", "2-"}},
       "KESTO_USB_CHIPS",
       "port \"\" of \"2-\" is not a number from 1 to 255"},
      {{{"KESTO_USB_CHIPS", "1-1.2.3.4.5.6.7.8"}},
       "KESTO_USB_CHIPS",
       "\"1-1.2.3.4.5.6.7.8\" has more than 7 ports"},
      {{{"KESTO_USB_CHIPS", "2-1,2-1=X"}}, "KESTO_USB_CHIPS", "\"2-1\" is listed twice"},
      {{{"KESTO_USB_CHIPS", "2-1,"}}, "KESTO_USB_CHIPS", "\"\" is not BUS-PORT[.PORT...]"},
      {{{"KESTO_USB_DENIED", "2-2"}}, "KESTO_USB_DENIED", "\"2-2\" is not in KESTO_USB_CHIPS"},
      {{{"KESTO_USB_CLAIMED", "x"}}, "KESTO_USB_CLAIMED", "\"x\" is not in KESTO_USB_CHIPS"},
      {{{"KESTO_USB_UNPLUG_AFTER", "-1"}}, "KESTO_USB_UNPLUG_AFTER", "not a count"},
      {{{"KESTO_USB_UNPLUG_AFTER", "3x"}}, "KESTO_USB_UNPLUG_AFTER", "not a count"},
      {{{"KESTO_USB_FAIL_WRITE", "0"}}, "KESTO_USB_FAIL_WRITE", "not a count from 1"},
  };
  for (const auto& r : rows) {
    stub_config cfg;
    // The context parameter is a plain void*, so the const has to be cast away; lookup casts it
    // back to a const map and only reads it.
    const auto err = parse_stub_config(lookup, const_cast<vars*>(&r.v), &cfg);
    // ASSERT rather than EXPECT, since the next lines dereference err. The row's variable name is
    // printed to tell which row failed.
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err->name, r.name);
    EXPECT_EQ(err->reason, r.reason);
  }
}

}  // namespace
