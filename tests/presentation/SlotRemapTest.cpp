/*
 * Exercises slot_remap, which moves a slide's JSON layers between templates. Remap places filled
 * layers into the new template's content slots by role, parks the ones that find no slot, and
 * returns parked layers to their own slot first. UseParked, RemoveParked and StoreParked edit the
 * parked list directly. The fixture resolves templates by exact name from a map and hands out
 * parked ids p1, p2, ... from a counter that tests read or reset. SceneSlots validates both lists
 * on construction, so malformed input fails before any remapping.
 */
#include <gtest/gtest.h>

#include <map>

#include "config/TemplateConfig.h"
#include "presentation/SlotRemap.h"

using json = nlohmann::json;
using slot_remap::SceneSlots;

namespace {

LayerConfig Slot(const std::string& id, SlotRole role) {
  LayerConfig layer;
  layer.id = id;
  layer.role = role;
  return layer;
}

// A webcam layer gets no role, and no remap below produces an output layer for it, so it is not a
// content slot.
LayerConfig Cam(const std::string& id = "cam") {
  LayerConfig layer;
  layer.id = id;
  layer.type = LayerType::Webcam;
  return layer;
}

TemplateConfig Template(std::vector<LayerConfig> layers) {
  TemplateConfig t;
  t.name = "T";
  t.layers = std::move(layers);
  return t;
}

// A layer filling a slot, with its own geometry and presets.
json Filled(const std::string& slot, const std::string& hash) {
  // The last eight keys are geometry and presets. A layer moved to a different slot comes out
  // without them, as the first test shows with only four keys left.
  return {{"layer_id", slot}, {"resource_hash", hash}, {"resource_ext", "png"}, {"file_type", "image"},
          {"x", 1},           {"y", 2},               {"width", 30},         {"height", 40},
          {"zIndex", 5},      {"size_preset", "big"}, {"fit", 1},            {"flip_h", true}};
}

json With(json layer, const json& extra) {
  // update overwrites keys that already exist, so With can also replace a value, as the duplicate
  // parked entry in RemoveParkedAndStoreParked does with resource_hash.
  layer.update(extra);
  return layer;
}

json Generated(const std::string& id) { return {{"layer_id", id}, {"source", "generated"}, {"kind", "text"}}; }

// Templates by exact name; fresh parked ids p1, p2, ...
class SlotRemap : public ::testing::Test {
 protected:
  void SetUp() override {
    // Slot order in a template fixes the order of the output layers. In roles the Second slot
    // comes first, so the output starts with s1 even though main ranks higher.
    m_templates["old"] = Template({Slot("m1", SlotRole::Main), Slot("bg", SlotRole::Backdrop), Cam()});
    m_templates["roles"] = Template({Slot("s1", SlotRole::Second), Slot("s2", SlotRole::Main), Slot("s3", SlotRole::Backdrop), Cam()});
    m_templates["three"] = Template({Slot("main", SlotRole::Main), Slot("second", SlotRole::Second), Slot("back", SlotRole::Background)});
    m_templates["single"] = Template({Slot("only", SlotRole::Main), Cam()});
    m_templates["bgonly"] = Template({Slot("bgslot", SlotRole::Background), Slot("m", SlotRole::Main)});
    // template_1 and template1 differ only by the underscore, so they test that names compare
    // exactly. Both have a right slot, but only template_1 has left.
    m_templates["template_1"] = Template({Slot("left", SlotRole::Main), Slot("right", SlotRole::Second)});
    m_templates["template1"] = Template({Slot("a", SlotRole::Main), Slot("right", SlotRole::Second)});
  }

  SceneSlots Remap(const json& layers, const json& parked, const std::string& from, const std::string& to) {
    return slot_remap::Remap(SceneSlots(layers, parked), from, to, Lookup(), Ids());
  }

  slot_remap::TemplateLookup Lookup() {
    // Returns a pointer into m_templates. std::map does not move its nodes on insert, so templates
    // added later in a test leave earlier pointers valid.
    return [this](const std::string& name) -> const TemplateConfig* {
      auto it = m_templates.find(name);
      return it == m_templates.end() ? nullptr : &it->second;
    };
  }

  slot_remap::IdGenerator Ids() {
    // Pre-increment makes the first id p1. Each test gets a fresh fixture, so the ids restart at
    // p1 unless a loop resets the counter itself.
    return [this] { return "p" + std::to_string(++m_nextId); };
  }

  static std::vector<std::string> Ids(const json& list, const char* key = "layer_id") {
    std::vector<std::string> out;
    for (const auto& layer : list) out.push_back(layer.value(key, std::string("?")));
    return out;
  }

  std::map<std::string, TemplateConfig> m_templates;
  int m_nextId = 0;
};

}  // namespace

TEST_F(SlotRemap, LayersMoveToTheSlotsOfTheirRole) {
  // m1 is Main and bg is Backdrop in old, so they land in s2 and s3 of roles. No layer has the
  // Second role, so s1 is filled with an empty slot entry.
  const auto out = Remap(json::array({Filled("m1", "h_main"), Filled("bg", "h_back")}), json::array(), "old", "roles");
  ASSERT_EQ(out.layers.size(), 3u);
  EXPECT_EQ(out.layers[0], slot_remap::EmptySlot("s1"));
  EXPECT_EQ(out.layers[1], json({{"layer_id", "s2"}, {"resource_hash", "h_main"}, {"resource_ext", "png"}, {"file_type", "image"}}));
  EXPECT_EQ(out.layers[2]["layer_id"], "s3");
  EXPECT_EQ(out.layers[2]["resource_hash"], "h_back");
  EXPECT_FALSE(out.layers[2].contains("x"));
  EXPECT_TRUE(out.parkedLayers.empty());
  EXPECT_EQ(m_nextId, 0);
}

TEST_F(SlotRemap, LayersWithoutASlotAreParkedInRankOrder) {
  // The role-less layer comes first in "layers" but is parked after the second one.
  json layers = json::array({Filled("loose", "h_loose"), Filled("second", "h_second"), Filled("main", "h_main"),
                             slot_remap::EmptySlot("back"), Generated("g1")});
  // single has only one content slot, so main takes it. second and loose have nowhere to go and
  // are parked, second first because it ranks above a role-less layer, while the empty back slot
  // is dropped.
  const auto out = Remap(layers, json::array(), "three", "single");
  EXPECT_EQ(Ids(out.layers), (std::vector<std::string>{"only", "g1"}));
  EXPECT_EQ(out.layers[0]["resource_hash"], "h_main");
  ASSERT_EQ(out.parkedLayers.size(), 2u);
  EXPECT_EQ(Ids(out.parkedLayers, "resource_hash"), (std::vector<std::string>{"h_second", "h_loose"}));
  EXPECT_EQ(Ids(out.parkedLayers, "parked_from"), (std::vector<std::string>{"three", "three"}));
  // Parking calls the generator once per entry in parking order, giving p1 and p2.
  EXPECT_EQ(Ids(out.parkedLayers, "parked_id"), (std::vector<std::string>{"p1", "p2"}));
  // A parked layer keeps everything it had, its geometry included.
  EXPECT_EQ(out.parkedLayers[0]["layer_id"], "second");
  EXPECT_EQ(out.parkedLayers[0]["x"], 1);
}

TEST_F(SlotRemap, PlacementByRoleTable) {
  struct Case {
    std::string name;
    json layers;
    std::string from, to;
    std::vector<std::string> expectedHashes;  // per new layer, "" for an empty slot
    std::vector<std::string> parkedHashes;
  };
  // Expected hashes follow the new template's slot order, not the order of the input layers;
  // three's own slots are main, second and back.
  const std::vector<Case> cases = {
      // background goes only to a backdrop slot: none here, so it is parked; main still finds its slot.
      {"background parks without backdrop", json::array({Filled("back", "hb"), Filled("main", "hm")}), "three", "bgonly",
       {"", "hm"}, {"hb"}},
      // ... and it takes a free backdrop slot when there is one.
      {"background to backdrop", json::array({Filled("back", "hb")}), "three", "roles", {"", "", "hb"}, {}},
      // A layer whose id is no slot of the current template is placed main, then second.
      {"unknown id like role-less", json::array({Filled("ghost", "h1"), Filled("ghost2", "h2"), Filled("ghost3", "h3")}),
       "three", "roles", {"h2", "h1", ""}, {"h3"}},
      // Second ranks after main but may take the main slot when it is free.
      {"second takes free main", json::array({Filled("second", "hs")}), "three", "roles", {"", "hs", ""}, {}},
      // Empty and unfilled layers are dropped, never parked.
      {"unfilled dropped", json::array({slot_remap::EmptySlot("main"), json{{"layer_id", "second"}, {"file_name", "x"}}}),
       "three", "single", {""}, {}},
      // Captures have no resource but count as filled.
      {"screen capture moves", json::array({json{{"layer_id", "main"}, {"file_type", "screen"}, {"resource_hash", ""}}}),
       "three", "single", {"screen"}, {}},
  };
  // In the unknown-id case the three ghosts are role-less: h1 takes main (s2), h2 takes second
  // (s1), and h3 finds nothing and is parked. In roles slot order that reads h2, h1, empty.
  for (const auto& c : cases) {
    m_nextId = 0;
    const auto out = Remap(c.layers, json::array(), c.from, c.to);
    std::vector<std::string> hashes;
    for (const auto& layer : out.layers) {
      const std::string hash = layer.value("resource_hash", std::string());
      // A moved capture and an empty slot both have an empty resource_hash. The file_type tells
      // them apart, so the expected list can say screen.
      hashes.push_back(hash.empty() && layer.value("file_type", std::string()) == "screen" ? "screen" : hash);
    }
    EXPECT_EQ(hashes, c.expectedHashes) << c.name;
    EXPECT_EQ(Ids(out.parkedLayers, "resource_hash"), c.parkedHashes) << c.name;
  }
}

TEST_F(SlotRemap, SwitchingBackReturnsParkedLayersHomeFirst) {
  // A layer parked from the "main" slot of "three" returns there before placement by role, which
  // would have given the main slot to the fresh main layer (it ranks first).
  json parked = json::array({With(Filled("main", "h_home"), {{"parked_id", "old1"}, {"parked_from", "three"}})});
  // With main taken by the returning layer, the fresh main layer falls to the second slot, and the
  // parked list ends empty.
  const auto out = Remap(json::array({Filled("only", "h_fresh")}), parked, "single", "three");
  ASSERT_EQ(out.layers.size(), 3u);
  EXPECT_EQ(out.layers[0]["resource_hash"], "h_home");
  // A layer put back in a slot drops its parked_id and parked_from markers.
  EXPECT_FALSE(out.layers[0].contains("parked_id"));
  EXPECT_FALSE(out.layers[0].contains("parked_from"));
  EXPECT_EQ(out.layers[0]["x"], 1);  // back in its own slot: geometry kept
  EXPECT_EQ(out.layers[1]["resource_hash"], "h_fresh");
  EXPECT_EQ(out.layers[1]["layer_id"], "second");
  EXPECT_TRUE(out.parkedLayers.empty());
}

TEST_F(SlotRemap, ParkedLayersKeepTheirOriginAndTemplateNamesCompareExactly) {
  json parked = json::array({With(Filled("left", "h_left"), {{"parked_id", "k1"}, {"parked_from", "template_1"}}),
                             With(Filled("x", "h_noid"), {{"parked_from", "gone"}})});
  // template1 has a "right" slot but no "left": the layer from template_1 is placed by role.
  const auto out = Remap(json::array({Filled("a", "h_a")}), parked, "template1", "template1");
  EXPECT_EQ(Ids(out.layers, "resource_hash"), (std::vector<std::string>{"h_a", "h_left"}));
  EXPECT_EQ(out.layers[1]["layer_id"], "right");
  // The entry without a parked id got a fresh one and keeps its "parked_from".
  ASSERT_EQ(out.parkedLayers.size(), 1u);
  EXPECT_EQ(out.parkedLayers[0]["parked_id"], "p1");
  EXPECT_EQ(out.parkedLayers[0]["parked_from"], "gone");

  // Going back to template_1 returns a layer to its own slot "right", where placement by role
  // would have put it into the free main slot "left".
  const auto back = Remap(json::array(), json::array({With(Filled("right", "h_r"), 
                                                          {{"parked_id", "k2"}, {"parked_from", "template_1"}})}),
                          "template1", "template_1");
  // The slots of template_1 are left then right, so the returned layer shows as the second hash
  // and left stays empty.
  EXPECT_EQ(Ids(back.layers, "resource_hash"), (std::vector<std::string>{"", "h_r"}));
}

TEST_F(SlotRemap, GeneratedLayersFollowTheSlotsAndAreNeverParked) {
  json layers = json::array({Generated("g1"), Filled("main", "h1"), Generated("g2"), Filled("second", "h2")});
  const auto out = Remap(layers, json::array(), "three", "single");
  // Generated layers keep their input order after the slot layers and come out unchanged, while
  // the unslotted second layer is parked.
  EXPECT_EQ(Ids(out.layers), (std::vector<std::string>{"only", "g1", "g2"}));
  EXPECT_EQ(out.layers[1], Generated("g1"));
  EXPECT_EQ(Ids(out.parkedLayers, "resource_hash"), (std::vector<std::string>{"h2"}));
}

TEST_F(SlotRemap, MovedLayersGetTheirGeneratedContentKey) {
  struct Case {
    json layer;
    json expectedKey;  // null: no key expected
  };
  // The table shows a key for hashes beginning with lt_, tb_ or lg_, even with nothing after the
  // underscore, and none for ab_c or a bare lt. The value is the slot the layer left, main.
  const std::vector<Case> cases = {
      {Filled("main", "lt_abc"), "main"},
      {Filled("main", "tb_1"), "main"},
      {Filled("main", "lg_"), "main"},
      {With(Filled("main", "lt_abc"), {{"generated_content_key", nullptr}}), "main"},
      {With(Filled("main", "lt_abc"), {{"generated_content_key", "kept"}}), "kept"},
      {Filled("main", "ab_c"), nullptr},
      {Filled("main", "lt"), nullptr},
  };
  // A null key counts as absent and is filled in, while a string key already present is kept.
  for (const auto& c : cases) {
    const auto out = Remap(json::array({c.layer}), json::array(), "three", "single");
    const json& moved = out.layers[0];
    EXPECT_EQ(moved["layer_id"], "only");
    if (c.expectedKey.is_null()) {
      EXPECT_FALSE(moved.contains("generated_content_key")) << c.layer;
    } else {
      EXPECT_EQ(moved["generated_content_key"], c.expectedKey) << c.layer;
    }
  }
  // A layer that keeps its slot keeps everything, including geometry and presets.
  m_templates["keep"] = Template({Slot("main", SlotRole::Main)});
  const json layer = Filled("main", "lt_x");
  // main is a slot of keep as well, so the layer stays in place and comes out identical, with no
  // generated_content_key added even though its hash starts with lt_.
  EXPECT_EQ(Remap(json::array({layer}), json::array(), "three", "keep").layers[0], layer);
}

TEST_F(SlotRemap, UnknownTemplatesAndMalformedListsFail) {
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unknown current", [&] { Remap(json::array(), json::array(), "nope", "single"); }, "Unknown template: nope"},
      {"no current template", [&] { Remap(json::array(), json::array(), "", "single"); }, "Unknown template: "},
      {"new looked up first", [&] { Remap(json::array(), json::array(), "nope", "nada"); }, "Unknown template: nada"},
      {"layers not a list", [&] { SceneSlots(json::object(), json::array()); }, "layers must be a list"},
      {"layer not an object", [&] { SceneSlots(json::array({1}), json::array()); }, "layers entries must be objects"},
      {"parked not a list", [&] { SceneSlots(json::array(), nullptr); }, "parked_layers must be a list"},
      {"parked not an object", [&] { SceneSlots(json::array(), json::array({"x"})); },
       "parked_layers entries must be objects"},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // A key of the wrong type is the JSON library's error.
  EXPECT_THROW(Remap(json::array({json{{"layer_id", 4}, {"resource_hash", "h"}}}), json::array(), "three", "single"),
               nlohmann::json::type_error);
}

TEST_F(SlotRemap, UseParkedTable) {
  // operator[] finds the template built in SetUp. The reference stays valid, since later inserts
  // into the map do not move its nodes.
  const TemplateConfig& templ = m_templates["three"];
  const json parked = json::array({With(Filled("old", "h_p1"), {{"parked_id", "k1"}, {"parked_from", "x"}}),
                                   With(Filled("old2", "h_p2"), {{"parked_id", "k2"}, {"parked_from", "y"}})});
  struct Case {
    std::string name;
    json layers;
    std::string parkedId, slotId;
    std::vector<std::string> layerHashes;  // "?" for a layer without a resource (generated)
    std::vector<std::string> parkedIds;
  };
  const std::vector<Case> cases = {
      {"into an empty slot", json::array({slot_remap::EmptySlot("main"), Filled("second", "h_s")}), "k2", "main",
       {"h_p2", "h_s"}, {"k1"}},
      // The displaced layer is parked in the used entry's place with a fresh id.
      {"into a filled slot", json::array({Filled("main", "h_m"), Filled("second", "h_s")}), "k1", "second",
       {"h_m", "h_p1"}, {"p1", "k2"}},
      {"slot missing from layers", json::array({Filled("main", "h_m"), Generated("g")}), "k1", "back",
       {"h_m", "?", "h_p1"}, {"k2"}},
      // A generated layer that happens to carry the slot id is left alone.
      {"generated layer kept", json::array({Generated("main"), slot_remap::EmptySlot("main")}), "k1", "main",
       {"?", "h_p1"}, {"k2"}},
  };
  // In the filled-slot case h_s is displaced from second and parked with p1 at index 0, where the
  // used k1 was, ahead of k2. In the missing-slot case back is a slot of three but absent from
  // layers, so h_p1 is appended after the generated layer.
  for (const auto& c : cases) {
    m_nextId = 0;
    const auto out = slot_remap::UseParked(SceneSlots(c.layers, parked), "three", templ, c.parkedId, c.slotId, Ids());
    EXPECT_EQ(Ids(out.layers, "resource_hash"), c.layerHashes) << c.name;
    EXPECT_EQ(Ids(out.parkedLayers, "parked_id"), c.parkedIds) << c.name;
    for (const auto& layer : out.layers) {
      EXPECT_FALSE(layer.contains("parked_id") || layer.contains("parked_from")) << c.name;
      // A layer placed from the parked list takes the slot id and, like any moved layer, loses its
      // geometry.
      if (layer.value("resource_hash", std::string()).rfind("h_p", 0) == 0) {
        EXPECT_EQ(layer["layer_id"], c.slotId) << c.name;
        EXPECT_FALSE(layer.contains("x")) << c.name;
      }
    }
  }
  // k2 sits at index 1 of the parked list, so the displaced h_m layer takes index 1. It keeps its
  // own layer_id and geometry and records the current template as parked_from.
  const auto displaced = slot_remap::UseParked(SceneSlots(json::array({Filled("main", "h_m")}), parked), "three", templ,
                                               "k2", "main", Ids());
  EXPECT_EQ(displaced.parkedLayers[1]["parked_from"], "three");
  EXPECT_EQ(displaced.parkedLayers[1]["layer_id"], "main");
  EXPECT_EQ(displaced.parkedLayers[1]["x"], 1);

  struct Failure {
    std::string parkedId, slotId, message;
  };
  m_templates["withcam"] = Template({Slot("main", SlotRole::Main), Cam("cam")});
  // k1 exists, so the first two cases fail on the slot check. The webcam slot cam counts as no
  // content slot, just like an id that appears nowhere in the template.
  for (const auto& f : std::vector<Failure>{{"k1", "cam", "Not a content slot of withcam: cam"},
                                            {"k1", "nowhere", "Not a content slot of withcam: nowhere"},
                                            {"k9", "main", "No parked entry: k9"}}) {
    try {
      slot_remap::UseParked(SceneSlots(json::array(), parked), "withcam", m_templates["withcam"], f.parkedId, f.slotId,
                            Ids());
      ADD_FAILURE() << f.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), f.message);
    }
  }
}

TEST_F(SlotRemap, RemoveParkedAndStoreParked) {
  const json layers = json::array({Filled("main", "h_m")});
  json entry = With(Filled("old", "h_p"), {{"parked_id", "k1"}, {"parked_from", "x"}});
  json removed;
  // removed receives the entry without its parked_id and parked_from, equal to the layer it was
  // made from.
  auto out = slot_remap::RemoveParked(SceneSlots(layers, json::array({entry})), "k1", removed);
  EXPECT_EQ(out.layers, layers);
  // An emptied parked list stays an empty array rather than becoming null.
  EXPECT_TRUE(out.parkedLayers.is_array() && out.parkedLayers.empty());
  EXPECT_EQ(removed, Filled("old", "h_p"));

  // Only the first entry with the id is removed.
  json twice = json::array({entry, With(entry, {{"resource_hash", "h_2"}})});
  out = slot_remap::RemoveParked(SceneSlots(layers, twice), "k1", removed);
  ASSERT_EQ(out.parkedLayers.size(), 1u);
  EXPECT_EQ(out.parkedLayers[0]["resource_hash"], "h_2");

  EXPECT_THROW(
      {
        try {
          slot_remap::RemoveParked(SceneSlots(layers, json::array({entry})), "zz", removed);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "No parked entry: zz");
          throw;
        }
      },
      std::invalid_argument);

  json slide = {{"id", "s"}, {"parked_layers", json::array({entry})}};
  // Storing an empty list removes the parked_layers key from the slide altogether.
  slot_remap::StoreParked(slide, json::array());
  EXPECT_FALSE(slide.contains("parked_layers"));
  slot_remap::StoreParked(slide, json::array({entry}));
  EXPECT_EQ(slide["parked_layers"], json::array({entry}));
  const json before = slide;
  EXPECT_THROW(slot_remap::StoreParked(slide, json::object()), std::invalid_argument);
  EXPECT_THROW(slot_remap::StoreParked(slide, json::array({3})), std::invalid_argument);
  // Both rejected calls threw before touching the slide, so it still equals its earlier state.
  EXPECT_EQ(slide, before);
  try {
    // A string argument is rejected with the list message.
    slot_remap::StoreParked(slide, "x");
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "parked_layers must be a list");
  }
}
