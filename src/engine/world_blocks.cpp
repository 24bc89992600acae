// The block table and the item definitions. Constant data: nothing here changes at run time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/chunk.h"

namespace brelk {
namespace {

// Only the top tile is read by the server (it is also the item icon); the other faces repeat it.
constexpr std::array<std::uint16_t, 6> faces(std::uint16_t top) { return {top, top, top, top, top, top}; }

// key, name, hardness, faces, flags, drop kind, drop block, drop item, light, drop count,
// max stack, tool, render, solid, full face, opaque
constexpr std::array<BlockInfo, kBlockCount> kBlocks = {{
    {"air", "空气", -1.0f, faces(0), 0x0, 3, 0, 0, 0, 1, 64, 0, 0, false, false, false},  // 0
    {"stone", "石头", 1.5f, faces(1), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 1
    {"cobblestone", "圆石", 2.0f, faces(8), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 2
    {"dirt", "泥土", 0.5f, faces(5), 0x0, 0, 0, 0, 0, 1, 64, 3, 0, true, true, true},  // 3
    {"grass", "草方块", 0.6f, faces(6), 0x2, 1, 3, 0, 0, 1, 64, 3, 0, true, true, true},  // 4
    {"bedrock", "基岩", -1.0f, faces(29), 0x0, 3, 0, 0, 0, 1, 64, 0, 0, true, true, true},  // 5
    {"log_oak", "橡木原木", 2.0f, faces(14), 0x0, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 6
    {"log_birch", "白桦原木", 2.0f, faces(16), 0x0, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 7
    {"log_spruce", "云杉原木", 2.0f, faces(18), 0x0, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 8
    {"planks_oak", "橡木板", 2.0f, faces(10), 0x0, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 9
    {"planks_birch", "白桦木板", 2.0f, faces(11), 0x0, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 10
    {"planks_spruce", "云杉木板", 2.0f, faces(12), 0x0, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 11
    {"leaves_oak", "橡树树叶", 0.2f, faces(19), 0x2, 3, 0, 0, 0, 1, 64, 4, 2, true, true, false},  // 12
    {"leaves_birch", "白桦树叶", 0.2f, faces(20), 0x2, 3, 0, 0, 0, 1, 64, 4, 2, true, true, false},  // 13
    {"leaves_spruce", "云杉树叶", 0.2f, faces(21), 0x2, 3, 0, 0, 0, 1, 64, 4, 2, true, true, false},  // 14
    {"sand", "沙子", 0.5f, faces(22), 0x202, 0, 0, 0, 0, 1, 64, 3, 0, true, true, true},  // 15
    {"sandstone", "砂岩", 0.8f, faces(23), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 16
    {"gravel", "沙砾", 0.6f, faces(25), 0x202, 2, 0, 261, 0, 1, 64, 3, 0, true, true, true},  // 17
    {"clay", "黏土块", 0.6f, faces(26), 0x0, 2, 0, 262, 0, 4, 64, 3, 0, true, true, true},  // 18
    {"water", "水", -1.0f, faces(27), 0x3, 3, 0, 0, 0, 1, 64, 0, 2, false, false, false},  // 19
    {"lava", "岩浆", -1.0f, faces(28), 0x83, 3, 0, 0, 15, 1, 64, 0, 2, false, false, false},  // 20
    {"glass", "玻璃", 0.3f, faces(30), 0x0, 3, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 21
    {"bricks", "砖块", 2.0f, faces(31), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 22
    {"stone_bricks", "石砖", 2.0f, faces(32), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 23
    {"ore_coal", "煤矿石", 3.0f, faces(33), 0x0, 2, 0, 256, 0, 1, 64, 1, 0, true, true, true},  // 24
    {"ore_iron", "铁矿石", 3.0f, faces(34), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 25
    {"ore_gold", "金矿石", 3.0f, faces(35), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 26
    {"ore_diamond", "钻石矿石", 3.0f, faces(36), 0x0, 2, 0, 257, 0, 1, 64, 1, 0, true, true, true},  // 27
    {"ore_redstone", "红石矿石", 3.0f, faces(37), 0x0, 2, 0, 258, 0, 4, 64, 1, 0, true, true, true},  // 28
    {"ore_lapis", "青金石矿石", 3.0f, faces(38), 0x0, 2, 0, 259, 0, 6, 64, 1, 0, true, true, true},  // 29
    {"ore_emerald", "绿宝石矿石", 3.0f, faces(39), 0x0, 2, 0, 260, 0, 1, 64, 1, 0, true, true, true},  // 30
    {"obsidian", "黑曜石", 12.0f, faces(40), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 31
    {"snow_block", "雪块", 0.4f, faces(41), 0x0, 0, 0, 0, 0, 1, 64, 3, 0, true, true, true},  // 32
    {"ice", "冰", 0.5f, faces(42), 0x0, 3, 0, 0, 0, 1, 64, 1, 2, true, false, false},  // 33
    {"cactus", "仙人掌", 0.4f, faces(44), 0x80, 0, 0, 0, 0, 1, 64, 4, 0, true, true, true},  // 34
    {"tall_grass", "草丛", 0.05f, faces(45), 0x10, 2, 0, 263, 0, 1, 64, 0, 1, false, false, false},  // 35
    {"flower_red", "罂粟", 0.05f, faces(46), 0x10, 0, 0, 0, 0, 1, 64, 0, 1, false, false, false},  // 36
    {"flower_yellow", "蒲公英", 0.05f, faces(47), 0x10, 0, 0, 0, 0, 1, 64, 0, 1, false, false, false},  // 37
    {"dead_bush", "枯草", 0.05f, faces(82), 0x10, 0, 0, 0, 0, 1, 64, 0, 1, false, false, false},  // 38
    {"sapling", "橡树树苗", 0.05f, faces(48), 0x1a, 0, 0, 0, 0, 1, 64, 0, 1, false, false, false},  // 39
    {"tnt", "TNT", 0.5f, faces(50), 0x8, 0, 0, 0, 0, 1, 64, 0, 0, true, true, true},  // 40
    {"crafting_table", "工作台", 2.5f, faces(51), 0x8, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 41
    {"furnace", "熔炉", 3.5f, faces(56), 0x8, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 42
    {"chest", "箱子", 2.5f, faces(59), 0x8, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 43
    {"redstone_torch", "红石火把", 0.05f, faces(73), 0x14, 0, 0, 0, 7, 1, 64, 0, 1, false, false, false},  // 44
    {"redstone_wire", "红石粉", 0.05f, faces(72), 0x104, 2, 0, 258, 0, 1, 64, 0, 2, false, false, false},  // 45
    {"repeater", "红石中继器", 0.2f, faces(74), 0xc, 0, 0, 0, 0, 1, 64, 0, 2, false, false, false},  // 46
    {"lamp", "红石灯", 0.3f, faces(75), 0x4, 0, 0, 0, 0, 1, 64, 0, 0, true, true, true},  // 47
    {"torch", "火把", 0.05f, faces(60), 0x10, 0, 0, 0, 14, 1, 64, 0, 1, false, false, false},  // 48
    {"bookshelf", "书架", 1.5f, faces(10), 0x0, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 49
    {"wool_white", "白色羊毛", 0.8f, faces(62), 0x0, 0, 0, 0, 0, 1, 64, 0, 0, true, true, true},  // 50
    {"wool_red", "红色羊毛", 0.8f, faces(63), 0x0, 0, 0, 0, 0, 1, 64, 0, 0, true, true, true},  // 51
    {"wool_blue", "蓝色羊毛", 0.8f, faces(64), 0x0, 0, 0, 0, 0, 1, 64, 0, 0, true, true, true},  // 52
    {"wool_black", "黑色羊毛", 0.8f, faces(65), 0x0, 0, 0, 0, 0, 1, 64, 0, 0, true, true, true},  // 53
    {"ladder", "梯子", 0.4f, faces(66), 0x40, 0, 0, 0, 0, 1, 64, 2, 2, false, false, false},  // 54
    {"door_wood", "木门", 1.0f, faces(67), 0x28, 0, 0, 0, 0, 1, 64, 2, 2, true, false, false},  // 55
    {"door_wood_top", "木门上半", 1.0f, faces(67), 0x20, 3, 0, 0, 0, 1, 64, 2, 2, true, false, false},  // 56
    {"farmland", "耕地", 0.6f, faces(68), 0x2, 1, 3, 0, 0, 1, 64, 3, 0, true, true, true},  // 57
    {"wheat", "小麦", 0.05f, faces(69), 0x12, 2, 0, 264, 0, 1, 64, 0, 1, false, false, false},  // 58
    {"pumpkin", "南瓜", 1.0f, faces(78), 0x8, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 59
    {"glowstone", "荧石", 0.3f, faces(80), 0x0, 0, 0, 0, 15, 1, 64, 1, 0, true, true, true},  // 60
    {"soul_sand", "灵魂沙", 0.5f, faces(79), 0x0, 0, 0, 0, 0, 1, 64, 3, 0, true, true, true},  // 61
    {"mossy_cobble", "苔石", 2.0f, faces(9), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 62
    {"andesite", "安山岩", 1.5f, faces(4), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 63
    {"diorite", "闪长岩", 1.5f, faces(3), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 64
    {"granite", "花岗岩", 1.5f, faces(2), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 65
    {"fence_oak", "橡木栅栏", 2.0f, faces(85), 0x20, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 66
    {"mushroom", "棕色蘑菇", 0.05f, faces(83), 0x10, 0, 0, 0, 0, 1, 64, 0, 1, false, false, false},  // 67
    {"snow_layer", "雪", 0.2f, faces(86), 0x20, 0, 0, 0, 0, 1, 64, 3, 2, true, false, false},  // 68
    {"bed", "床", 0.2f, faces(84), 0x28, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 69
    {"path", "土径", 0.65f, faces(81), 0x0, 0, 0, 0, 0, 1, 64, 3, 0, true, true, true},  // 70
    {"mossy_stone", "苔石砖", 2.0f, faces(87), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 71
    {"block_iron", "铁块", 5.0f, faces(88), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 72
    {"block_gold", "金块", 3.0f, faces(89), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 73
    {"block_diamond", "钻石块", 5.0f, faces(90), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 74
    {"block_coal", "煤块", 5.0f, faces(91), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 75
    {"block_lapis", "青金石块", 3.0f, faces(92), 0x0, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 76
    {"block_redstone", "红石块", 5.0f, faces(93), 0x4, 0, 0, 0, 4, 1, 64, 1, 0, true, true, true},  // 77
    {"puddle", "水洼", 0.1f, faces(27), 0x20, 3, 0, 0, 0, 1, 64, 0, 2, false, false, false},  // 78
    {"thin_ice", "薄冰", 0.2f, faces(42), 0x0, 3, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 79
    {"reed", "芦苇", 0.05f, faces(96), 0x12, 2, 0, 289, 0, 2, 64, 0, 1, false, false, false},  // 80
    {"campfire", "篝火", 0.05f, faces(97), 0x10, 0, 0, 0, 13, 1, 64, 0, 1, false, false, false},  // 81
    {"rail", "铁轨", 0.3f, faces(98), 0x20, 0, 0, 0, 0, 1, 64, 0, 2, false, false, false},  // 82
    {"hopper", "漏斗", 2.5f, faces(100), 0x8, 0, 0, 0, 0, 1, 64, 1, 0, true, true, true},  // 83
    {"fence_gate", "橡木栅栏门", 2.0f, faces(102), 0x28, 0, 0, 0, 0, 1, 64, 2, 0, true, true, true},  // 84
    {"carpet_white", "白色地毯", 0.1f, faces(62), 0x20, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 85
    {"carpet_red", "红色地毯", 0.1f, faces(63), 0x20, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 86
    {"carpet_blue", "蓝色地毯", 0.1f, faces(64), 0x20, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 87
    {"carpet_black", "黑色地毯", 0.1f, faces(65), 0x20, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 88
    {"carpet_yellow", "黄色地毯", 0.1f, faces(103), 0x20, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 89
    {"bed_blue", "蓝色床", 0.2f, faces(104), 0x28, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 90
    {"bed_black", "黑色床", 0.2f, faces(105), 0x28, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 91
    {"bed_white", "白色床", 0.2f, faces(106), 0x28, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 92
    {"bed_yellow", "黄色床", 0.2f, faces(107), 0x28, 0, 0, 0, 0, 1, 64, 0, 2, true, false, false},  // 93
    {"wool_yellow", "黄色羊毛", 0.8f, faces(103), 0x0, 0, 0, 0, 0, 1, 64, 0, 0, true, true, true},  // 94
    {"nest", "鸡窝", 0.4f, faces(108), 0x28, 0, 0, 0, 0, 1, 64, 2, 2, true, false, false},  // 95
}};

// key, name, max stack, icon, kind, type, tier for the ids 256..297.
constexpr std::array<ItemInfo, 42> kPlainItems = {{
    {"coal", "煤炭", 64, 128, ItemKind::Material, 0, 0},  // 256
    {"diamond", "钻石", 64, 129, ItemKind::Material, 0, 0},  // 257
    {"redstone", "红石粉", 64, 130, ItemKind::Material, 0, 0},  // 258
    {"lapis", "青金石", 64, 131, ItemKind::Material, 0, 0},  // 259
    {"emerald", "绿宝石", 64, 132, ItemKind::Material, 0, 0},  // 260
    {"flint", "燧石", 64, 133, ItemKind::Material, 0, 0},  // 261
    {"clay_ball", "黏土球", 64, 134, ItemKind::Material, 0, 0},  // 262
    {"seeds", "小麦种子", 64, 135, ItemKind::Material, 0, 0},  // 263
    {"wheat", "小麦", 64, 136, ItemKind::Material, 0, 0},  // 264
    {"bread", "面包", 64, 137, ItemKind::Food, 5, 0},  // 265
    {"stick", "木棍", 64, 138, ItemKind::Material, 0, 0},  // 266
    {"iron_ingot", "铁锭", 64, 139, ItemKind::Material, 0, 0},  // 267
    {"gold_ingot", "金锭", 64, 140, ItemKind::Material, 0, 0},  // 268
    {"brick", "红砖", 64, 141, ItemKind::Material, 0, 0},  // 269
    {"rotten_flesh", "腐肉", 64, 142, ItemKind::Food, 1, 0},  // 270
    {"porkchop_raw", "生猪排", 64, 143, ItemKind::Food, 1, 0},  // 271
    {"porkchop_cooked", "熟猪排", 64, 144, ItemKind::Food, 4, 0},  // 272
    {"beef_raw", "生牛肉", 64, 145, ItemKind::Food, 1, 0},  // 273
    {"beef_cooked", "牛排", 64, 146, ItemKind::Food, 4, 0},  // 274
    {"mutton_raw", "生羊肉", 64, 147, ItemKind::Food, 1, 0},  // 275
    {"mutton_cooked", "熟羊肉", 64, 148, ItemKind::Food, 3, 0},  // 276
    {"leather", "皮革", 64, 149, ItemKind::Material, 0, 0},  // 277
    {"feather", "羽毛", 64, 150, ItemKind::Material, 0, 0},  // 278
    {"bone", "骨头", 64, 151, ItemKind::Material, 0, 0},  // 279
    {"string", "线", 64, 152, ItemKind::Material, 0, 0},  // 280
    {"apple", "苹果", 64, 153, ItemKind::Food, 2, 0},  // 281
    {"sugar", "糖", 64, 154, ItemKind::Material, 0, 0},  // 282
    {"paper", "纸", 64, 155, ItemKind::Material, 0, 0},  // 283
    {"ink_sac", "墨囊", 64, 156, ItemKind::Material, 0, 0},  // 284
    {"charcoal", "木炭", 64, 157, ItemKind::Material, 0, 0},  // 285
    {"bow", "弓", 1, 158, ItemKind::Bow, 0, 0},  // 286
    {"arrow", "箭", 64, 159, ItemKind::Material, 0, 0},  // 287
    {"snowball", "雪球", 64, 216, ItemKind::Material, 0, 0},  // 288
    {"fiber", "植物纤维", 64, 217, ItemKind::Material, 0, 0},  // 289
    {"book", "书", 64, 218, ItemKind::Material, 0, 0},  // 290
    {"compass", "指南针", 64, 219, ItemKind::Material, 0, 0},  // 291
    {"map", "地图", 64, 220, ItemKind::Material, 0, 0},  // 292
    {"treasure_map", "藏宝图", 64, 221, ItemKind::Material, 0, 0},  // 293
    {"warm_stone", "暖石", 64, 222, ItemKind::Material, 0, 0},  // 294
    {"waypoint", "路标", 64, 223, ItemKind::Material, 0, 0},  // 295
    {"minecart", "矿车", 64, 224, ItemKind::Material, 0, 0},  // 296
    {"comparator", "比较器", 64, 225, ItemKind::Material, 0, 0},  // 297
}};

// Pairs an item id with its definition for ids that belong to neither a position-indexed table nor
// a name-and-icon formula. The id is stored because the position of a row says nothing about it:
// row 2 is id 320.
struct Special {
  // item_info stops at the first match, so ids must not repeat; a second row with the same id
  // could not be returned.
  std::uint16_t id;
  ItemInfo info;
};

// These ids sit round the tools: 298 and 299 come just before them, 320 to 325 just after. A new
// row needs the array size raised with it. Its id must lie outside the block, plain item, tool and
// armour ranges, because item_info tests those first and would not get as far as this table.
constexpr std::array<Special, 8> kSpecials = {{
    {298, {"shears", "剪刀", 1, 226, ItemKind::Material, 0, 0}},
    {299, {"bucket", "铁桶", 1, 227, ItemKind::Material, 0, 0}},
    {320, {"milk_bucket", "奶桶", 1, 228, ItemKind::Material, 0, 0}},
    {321, {"egg", "鸡蛋", 16, 229, ItemKind::Material, 0, 0}},
    {322, {"red_dye", "红色染料", 64, 230, ItemKind::Material, 0, 0}},
    {323, {"yellow_dye", "黄色染料", 64, 231, ItemKind::Material, 0, 0}},
    {324, {"blue_dye", "蓝色染料", 64, 232, ItemKind::Material, 0, 0}},
    {325, {"black_dye", "黑色染料", 64, 233, ItemKind::Material, 0, 0}},
}};

// Tools 300..319 by (tier - 1) * 5 + (type - 1).
constexpr std::array<std::string_view, 20> kToolNames = {
    "木镐", "木斧", "木铲", "木剑", "木锄",
    "石镐", "石斧", "石铲", "石剑", "石锄",
    "铁镐", "铁斧", "铁铲", "铁剑", "铁锄",
    "钻石镐", "钻石斧", "钻石铲", "钻石剑", "钻石锄",
};
// First icon of each tier, indexed by the tier itself; tiers start at 1, so slot 0 is padding. The
// bases are 8 apart while a tier uses 5 icons: tier 2 takes 168 to 172 and stays clear of tier 3
// at 176.
constexpr std::array<std::uint16_t, 5> kToolIconBase = {0, 160, 168, 176, 184};

// Armour 330..341 by material group (leather, iron, diamond) * 4 + slot.
constexpr std::array<std::string_view, 12> kArmorNames = {
    "皮革头盔", "皮革胸甲", "皮革护腿", "皮革靴子",
    "铁头盔", "铁胸甲", "铁护腿", "铁靴子",
    "钻石头盔", "钻石胸甲", "钻石护腿", "钻石靴子",
};
// Turns the group number of an armour id (0, 1 or 2) into the material number stored in the item.
// The materials are not consecutive: group 1 is material 3, so the group can't stand in for the
// material when indexing kArmorIconBase.
constexpr std::array<std::uint8_t, 3> kArmorMaterials = {1, 3, 4};
// First icon per material number, followed by one icon per slot. Every base divides by 4, which
// item_info relies on when it joins base and slot with a bitwise or. A base such as 202 would make
// slots collide, as 202 | 2 is still 202.
constexpr std::array<std::uint16_t, 5> kArmorIconBase = {0, 200, 204, 208, 212};

// The answer for ids that no range or table covers, for instance 326 to 329 between the last dye
// and the first armour piece. Its fields are filled in like those of an ordinary material, so a
// caller gets no error and can recognise it only by its contents.
constexpr ItemInfo kUnknownItem = {"unknown", "未知物品", 64, 255, ItemKind::Material, 0, 0};

}  // namespace

// Accepts every byte value: an id at or beyond kBlockCount gets the air row instead of reading
// past the table, so the result does not tell an unknown id from air. The reference points into
// constant data and stays valid as long as the program runs.
const BlockInfo& block_info(std::uint8_t id) { return id < kBlockCount ? kBlocks[id] : kBlocks[0]; }

// Answers false for an unknown id, which agrees with the air row block_info would give. Solid is a
// column of its own, apart from full face and opaque: glass is solid though both of those are
// false, while water is none of the three. spawn_initial_animals finds the ground with this test.
bool is_solid(std::uint8_t id) { return id < kBlockCount && kBlocks[id].solid; }

// Narrows an id down by ranges, and returns by value because block, tool and armour definitions
// are put together on the spot and have no stored ItemInfo to refer to. The key does not identify
// an item: all tools share one key, all armour pieces share another, and block 58 and item 264 are
// both "wheat".
ItemInfo item_info(std::uint16_t id) {
  // Blocks and their items share one number, so no translation is needed: item 3 is block 3, dirt.
  if (id < kBlockCount) {
    const BlockInfo& block = kBlocks[id];
    // The icon is the block's top tile, so changing that face in the block table changes the item
    // icon as well.
    return {block.key, block.name, block.max_stack, block.top_tile(), ItemKind::Block, 0, 0};
  }
  // The literal bounds have to match the table: 297 - 256 + 1 gives its 42 rows. Id 289 reads row
  // 33, the fiber. The table can't simply grow upwards, since 298 already belongs to a special
  // item.
  if (id >= 256 && id <= 297) return kPlainItems[id - 256];
  // Four tiers of five types make 20 ids, the size of kToolNames, so the offset can index that
  // table without a further check.
  if (id >= kFirstTool && id < kFirstTool + 20) {
    const std::size_t n = id - kFirstTool;
    // Id 312 has n = 12, so its tier is 12 / 5 + 1 = 3 and its type 12 % 5 + 1 = 3, the iron
    // shovel. Both count from 1, which is why the icon formula subtracts 1 from the type.
    const auto tier = static_cast<std::uint8_t>(n / 5 + 1);
    const auto type = static_cast<std::uint8_t>(n % 5 + 1);
    // Tools have a stack size of 1. The icon of id 312 is 176 + 3 - 1 = 178. The sum is an int,
    // and without the cast the braced initialiser would reject it as a narrowing conversion.
    return {"tool", kToolNames[n], 1, static_cast<std::uint16_t>(kToolIconBase[tier] + type - 1), ItemKind::Tool,
            type, tier};
  }
  if (id >= kFirstArmor && id < kFirstArmor + 12) {
    // Id 337 has n = 7, which is group 1 and slot 3, the iron boots.
    const std::size_t n = id - kFirstArmor;
    const std::uint8_t material = kArmorMaterials[n / 4];
    // Runs from 0 to 3 as helmet, chestplate, leggings and boots; unlike a tool's type it starts
    // at 0.
    const auto slot = static_cast<std::uint8_t>(n % 4);
    // The last two fields change meaning for armour: the type holds the material and the tier
    // holds the slot, so they must be read together with the kind. For id 337 the icon is 208 | 3
    // = 211.
    return {"armor", kArmorNames[n], 1, static_cast<std::uint16_t>(kArmorIconBase[material] | slot),
            ItemKind::Armor, material, slot};
  }
  // A linear scan is enough for eight rows, and only ids outside the ranges above get this far.
  for (const Special& special : kSpecials) {
    if (special.id == id) return special.info;
  }
  // Ids between the last block and 256, and ids past the last armour piece, end here, so the
  // function has an answer for every input.
  return kUnknownItem;
}

}  // namespace brelk
