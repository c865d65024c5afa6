// What the dashboard needs from the rest of the node. Every part of it is long-lived and owned
// by the Node; the dashboard only holds references.
#pragma once

namespace hivrel {

class Clock;
class Codec;
class DictBuilder;
class RTTTable;
class Settings;
class Store;

struct WebDeps {
  Settings& settings;  // MyID, Version, MinimalMemory
  Clock& clock;
  Store& store;
  Codec& codec;
  RTTTable& rtt;      // the latency thresholds
  DictBuilder& dict;  // dictionary generation on request
};

}  // namespace hivrel
