/*
 * Turns a message into the text the host receives, by visiting the variant with one overload per
 * alternative.
 */
#include "runtime/runtime_msg.hpp"

#include <string>

namespace zorvik {
namespace {

// A new alternative in RuntimeMsg needs an overload here, or the visit does not compile.
struct TextOf {
  std::string operator()(const msg::Connected&) const { return "Connected|"; }
  std::string operator()(const msg::Started&) const { return "Started|"; }
  std::string operator()(const msg::ChangeLine& m) const { return "CHANGE_LINE_" + m.line + "|"; }
  // Flow{7, 10, 20} becomes "Flow id:7,rx:10,tx:20|".
  std::string operator()(const msg::Flow& m) const {
    return "Flow id:" + std::to_string(m.id) + ",rx:" + std::to_string(m.rx) +
           ",tx:" + std::to_string(m.tx) + "|";
  }
  // The numbers are signed, so a pflow of -1 appears as "pflow:-1".
  std::string operator()(const msg::Sync& m) const {
    return "Sync id:" + std::to_string(m.id) + ",flow:" + std::to_string(m.flow) +
           ",pflow:" + std::to_string(m.pflow) + "|";
  }
  std::string operator()(const msg::Ping& m) const {
    return "Ping tag:" + m.tag + ",delay:" + std::to_string(m.delay) + "|";
  }
  std::string operator()(const msg::Tracking& m) const {
    return "Tracking:{scope:\"" + m.scope + "\",value:\"" + m.value + "\"}|";
  }
  std::string operator()(const msg::Terminal&) const { return "Terminal|"; }
};

}  // namespace

std::string RuntimeMsg::text() const { return std::visit(TextOf{}, value); }

}  // namespace zorvik
