// One level of undo for bans, unbans, mutes, unmutes, permission changes and the snowball switch.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/text.h"
#include "engine/admin.h"

namespace brelk {

namespace {

std::string undo_one(Room& room, const UndoBan& record) {
  if (!record.previous) {
    (void)remove_ban(room.bans, record.name);
    return fill("撤销了：把刚封的「{}」放出来。", {record.name});
  }
  // An unban or a changed ban: the entry as it was comes back, at the end of the list.
  (void)remove_ban(room.bans, record.name);
  (void)room.bans.append(*record.previous);
  return fill("撤销了：把「{}」的封禁恢复成修改前的样子。", {record.name});
}

std::string undo_one(Room& room, const UndoMute& record) {
  if (record.was_muted) {
    (void)mute_name(room, record.name);
    return fill("撤销了：又把「{}」禁言回去。", {record.name});
  }
  (void)unmute_name(room, record.name);
  return fill("撤销了：给「{}」解禁。", {record.name});
}

std::string undo_one(Room& room, const UndoPerm& record) {
  store_perm(room, record.name, record.previous);
  const bool applied = apply_perms(room, record.name);
  return fill("撤销了：把「{}」的权限恢复成 {}。{}",
              {record.name, perms_text(record.previous), applied ? "他那边已经生效。" : "他下次进来也照这个。"});
}

std::string undo_one(Room& room, const UndoSnowball& record) {
  room.world.snowball_switch = record.previous;
  return fill("撤销了：打雪仗{}。", {record.previous ? "重新打开（雪球会推人）" : "重新关掉"});
}

}  // namespace

std::vector<std::string> undo_last(Room& room) {
  std::optional<UndoRecord> record = std::move(room.undo);
  room.undo.reset();
  if (!record) return {"没有可以撤销的操作（踢人、改时间、刷东西撤不回来）。"};
  return {std::visit([&room](const auto& taken) { return undo_one(room, taken); }, *record)};
}

}  // namespace brelk
