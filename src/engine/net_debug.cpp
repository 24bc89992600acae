// One-line diagnostic texts of the protocol's types, used by the self-check's failure lines.
#include <charconv>
#include <cmath>
#include <initializer_list>

#include "base/text.h"
#include "engine/net.h"

namespace brelk {

namespace {

// Builds "Name { a: 1, b: 2 }", or "Name" when no field is added.
class Fields {
 public:
  // Copies the name in, without a brace: the first add opens it, which is how a Fields with
  // nothing added ends as the bare name.
  explicit Fields(std::string_view name) : text_(name) {}

  // The test reads count_ before the increment, so the first field is preceded by " { " and later
  // ones by ", ". The value is pasted in as it is, so free text has to go through debug_quoted
  // before it gets here. Returning the object itself lets a whole text be chained on one
  // temporary.
  Fields& add(std::string_view name, std::string_view value) {
    text_ += count_++ == 0 ? " { " : ", ";
    text_ += name;
    text_ += ": ";
    text_ += value;
    return *this;
  }

  // Moves the text out, so call it once, as the last link of the chain. The result is returned by
  // value because the Fields is usually a temporary that dies at the end of the statement.
  std::string done() {
    if (count_ > 0) text_ += " }";
    return std::move(text_);
  }

 private:
  std::string text_;
  // Fields added so far. Zero also means that no brace is open, so add and done both depend on it
  // to keep the braces paired.
  int count_ = 0;
};

std::string num(std::uint64_t value) { return to_text(value); }
// Narrow unsigned members widen to unsigned on the way in, so a byte of 65 is handled as the
// number 65 and not as the character A.
std::string num_u(unsigned value) { return to_text(static_cast<std::uint64_t>(value)); }
// Widens with the sign kept: -5 stays -5, where a trip through the unsigned helpers would turn it
// into a huge positive number.
std::string num_i(int value) { return to_text(static_cast<std::int64_t>(value)); }
std::string flag(bool value) { return value ? "true" : "false"; }

// "(a, b, c)". Built by appending: chains of operator+ trip a false -Wrestrict in
// optimised builds of this compiler.
std::string tuple_text(std::initializer_list<std::string> items) {
  // The flag puts a separator before each item but the first, so there is no trailing comma to
  // trim, and an empty list gives "()".
  std::string out = "(";
  bool first = true;
  for (const std::string& item : items) {
    if (!first) out += ", ";
    first = false;
    out += item;
  }
  out += ')';
  return out;
}

// Shared by the homes of Slept and the target of an entity, so block positions read alike in both:
// 4, 64, -7 becomes "(4, 64, -7)".
std::string cell_tuple(std::int32_t x, std::int32_t y, std::int32_t z) {
  return tuple_text({num_i(x), num_i(y), num_i(z)});
}

// "Name(inner)".
std::string wrapped(std::string_view name, std::string_view inner) {
  // Serves three shapes of text: a kind with a payload such as "Mob(Pig)", a filled optional such
  // as "Some(...)", and the numbered fallback for a value with no name.
  std::string out(name);
  out += '(';
  out += inner;
  out += ')';
  return out;
}

// Calls each once per item, in the container's own order, and joins the results; an empty
// container gives "[]". There is no cap on the length, so a ChunkData with many cells makes one
// very long line.
template <typename T, typename F>
std::string list(const T& items, F&& each) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += each(item);
  }
  return out + "]";
}

// Picks the text by the alternative the variant holds. The visitor has no catch-all overload, so
// an effect type added to FxEvent has to get its own operator() here before std::visit compiles.
// Positions go through debug_text, which keeps their format the same in all effects.
std::string fx_text(const FxEvent& event) {
  struct Visitor {
    std::string operator()(const fx::Break& e) const {
      return Fields("Break").add("at", debug_text(e.at)).add("block", num_u(e.block)).done();
    }
    std::string operator()(const fx::Place& e) const {
      return Fields("Place").add("at", debug_text(e.at)).add("block", num_u(e.block)).done();
    }
    std::string operator()(const fx::Hurt& e) const {
      return Fields("Hurt").add("at", debug_text(e.at)).add("amount", num_i(e.amount)).done();
    }
    std::string operator()(const fx::Death& e) const {
      return Fields("Death").add("at", debug_text(e.at)).add("kind", debug_text(e.kind)).done();
    }
    std::string operator()(const fx::Love& e) const { return Fields("Love").add("at", debug_text(e.at)).done(); }
    std::string operator()(const fx::Flame& e) const { return Fields("Flame").add("at", debug_text(e.at)).done(); }
    std::string operator()(const fx::Splash& e) const { return Fields("Splash").add("at", debug_text(e.at)).done(); }
    std::string operator()(const fx::Dust& e) const {
      return Fields("Dust").add("at", debug_text(e.at)).add("hard", flag(e.hard)).done();
    }
    std::string operator()(const fx::Heal& e) const {
      return Fields("Heal").add("at", debug_text(e.at)).add("amount", num_i(e.amount)).done();
    }
    std::string operator()(const fx::Beacon& e) const { return Fields("Beacon").add("at", debug_text(e.at)).done(); }
    std::string operator()(const fx::Zap& e) const { return Fields("Zap").add("at", debug_text(e.at)).done(); }
    std::string operator()(const fx::Chip& e) const {
      return Fields("Chip")
          .add("at", debug_text(e.at))
          .add("block", num_u(e.block))
          .add("power", num_u(e.power))
          .done();
    }
  };
  // std::visit throws std::bad_variant_access if the variant is valueless, that is, if an earlier
  // assignment to it threw halfway.
  return std::visit(Visitor{}, event);
}

// One overload per message type, again with no catch-all, so a new alternative of Message must be
// given a text here. Labels repeat the member names and the order of the add calls is the order in
// the text. Strings are passed through debug_quoted, numbers through the num helpers.
struct MessageText {
  // Hellos that differ in anything but the name give the same text, so equal texts do not prove
  // equal messages.
  std::string operator()(const msg::Hello& m) const {
    // The password is a secret: it never appears in any text.
    return Fields("Hello").add("name", debug_quoted(m.name)).done();
  }
  // The seed, time and day length use the 64-bit helper. Perms appears as a bare number here, not
  // in the "Perms(...)" form that debug_perms gives.
  std::string operator()(const msg::Welcome& m) const {
    return Fields("Welcome")
        .add("id", num_u(m.id))
        .add("seed", num(m.seed))
        .add("time", num(m.time))
        .add("day_length", num(m.day_length))
        .add("spawn", debug_text(m.spawn))
        .add("inventory", debug_text(m.inventory))
        .add("protocol", num_u(m.protocol))
        .add("name", debug_quoted(m.name))
        .add("perms", num_u(m.perms))
        .add("spawn_ground", num_i(m.spawn_ground))
        .done();
  }
  // A cell is a bare triple without labels, since there may be many of them. Index 5, block 1,
  // data 0 reads "(5, 1, 0)".
  std::string operator()(const msg::ChunkData& m) const {
    return Fields("ChunkData")
        .add("cx", num_i(m.cx))
        .add("cz", num_i(m.cz))
        .add("cells", list(m.cells,
                           [](const ChunkCell& c) {
                             // The order index, block, data is the only key to the triple, so
                             // changing it changes what a reader of the line takes the numbers to
                             // mean.
                             return tuple_text({num_u(c.index), num_u(c.block), num_u(c.data)});
                           }))
        .done();
  }
  // Wraps the entity's own text instead of listing fields, giving "AddEntity(Entity { id: ... })".
  std::string operator()(const msg::AddEntity& m) const { return wrapped("AddEntity", debug_text(m.entity)); }
  // Floats pass through debug_float and not a fixed-precision format, so a small difference in yaw
  // or a NaN stays visible in the line.
  std::string operator()(const msg::MoveEntity& m) const {
    return Fields("MoveEntity")
        .add("id", num_u(m.id))
        .add("pos", debug_text(m.pos))
        .add("vel", debug_text(m.vel))
        .add("yaw", debug_float(m.yaw))
        .add("pitch", debug_float(m.pitch))
        .add("hp", num_i(m.hp))
        .add("on_ground", flag(m.on_ground))
        .add("in_water", flag(m.in_water))
        .done();
  }
  std::string operator()(const msg::RemoveEntity& m) const {
    return Fields("RemoveEntity").add("id", num_u(m.id)).done();
  }
  std::string operator()(const msg::SetBlock& m) const {
    return Fields("SetBlock")
        .add("x", num_i(m.x))
        .add("y", num_i(m.y))
        .add("z", num_i(m.z))
        .add("id", num_u(m.id))
        .add("data", num_u(m.data))
        .done();
  }
  std::string operator()(const msg::Time& m) const { return Fields("Time").add("time", num(m.time)).done(); }
  std::string operator()(const msg::Inventory& m) const {
    return Fields("Inventory").add("inventory", debug_text(m.inventory)).done();
  }
  std::string operator()(const msg::Select& m) const { return Fields("Select").add("slot", num_u(m.slot)).done(); }
  std::string operator()(const msg::MoveInv& m) const {
    return Fields("MoveInv").add("a", num_u(m.a)).add("b", num_u(m.b)).done();
  }
  std::string operator()(const msg::Craft& m) const { return Fields("Craft").add("large", flag(m.large)).done(); }
  std::string operator()(const msg::Dig& m) const {
    return Fields("Dig").add("x", num_i(m.x)).add("y", num_i(m.y)).add("z", num_i(m.z)).done();
  }
  std::string operator()(const msg::Place& m) const {
    return Fields("Place")
        .add("x", num_i(m.x))
        .add("y", num_i(m.y))
        .add("z", num_i(m.z))
        .add("face", num_u(m.face))
        .add("id", num_u(m.id))
        .add("data", num_u(m.data))
        .done();
  }
  std::string operator()(const msg::Use& m) const { return Fields("Use").add("slot", num_u(m.slot)).done(); }
  std::string operator()(const msg::Drop& m) const {
    return Fields("Drop").add("slot", num_u(m.slot)).add("all", flag(m.all)).done();
  }
  std::string operator()(const msg::Attack& m) const {
    return Fields("Attack").add("target", num_u(m.target)).done();
  }
  // Chat text may contain line breaks and control characters; quoting escapes them, which keeps
  // the whole message on one line.
  std::string operator()(const msg::Chat& m) const {
    return Fields("Chat").add("from", num_u(m.from)).add("text", debug_quoted(m.text)).done();
  }
  std::string operator()(const msg::Join& m) const {
    return Fields("Join").add("id", num_u(m.id)).add("name", debug_quoted(m.name)).done();
  }
  std::string operator()(const msg::Bye& m) const {
    return Fields("Bye").add("id", num_u(m.id)).add("name", debug_quoted(m.name)).done();
  }
  std::string operator()(const msg::Ping& m) const { return Fields("Ping").add("seq", num(m.seq)).done(); }
  std::string operator()(const msg::Pong& m) const { return Fields("Pong").add("seq", num(m.seq)).done(); }
  std::string operator()(const msg::Kick& m) const {
    return Fields("Kick").add("reason", debug_quoted(m.reason)).done();
  }
  std::string operator()(const msg::Deny& m) const {
    return Fields("Deny").add("reason", debug_quoted(m.reason)).done();
  }
  std::string operator()(const msg::Sleep& m) const {
    return Fields("Sleep").add("x", num_i(m.x)).add("y", num_i(m.y)).add("z", num_i(m.z)).done();
  }
  // The homes are listed as cell triples. When there are none the field is still shown, as "homes:
  // []", so it is clear that the list was empty.
  std::string operator()(const msg::Slept& m) const {
    return Fields("Slept")
        .add("id", num_u(m.id))
        .add("skipped", flag(m.skipped))
        .add("homes", list(m.homes, [](const HomeCell& h) { return cell_tuple(h.x, h.y, h.z); }))
        .done();
  }
  std::string operator()(const msg::Unknown& m) const { return Fields("Unknown").add("tag", num_u(m.tag)).done(); }
  // The effect's text is nested as a field value, as in "Fx { ev: Love { at: ... } }".
  std::string operator()(const msg::Fx& m) const { return Fields("Fx").add("ev", fx_text(m.ev)).done(); }
  std::string operator()(const msg::Weather& m) const {
    return Fields("Weather").add("precip", num_u(m.precip)).add("thunder", flag(m.thunder)).done();
  }
  std::string operator()(const msg::Chill& m) const {
    return Fields("Chill").add("id", num_u(m.id)).add("ticks", num_u(m.ticks)).done();
  }
};

}  // namespace

std::string debug_text(const Message& message) { return std::visit(MessageText{}, message); }

std::string debug_text(const FxEvent& event) { return fx_text(event); }

// Optional members are spelled "None" or "Some(...)", so an absent stack cannot be mistaken for
// one filled with zeros.
std::string debug_text(const Entity& e) {
  const std::string stack = e.stack ? wrapped("Some", debug_text(*e.stack)) : "None";
  std::string target = "None";
  if (e.target) {
    const auto& [x, y, z] = *e.target;
    // Both helpers add parentheses, so a target at 4, 64, -7 reads "Some((4, 64, -7))".
    target = wrapped("Some", cell_tuple(x, y, z));
  }
  // The fields from love to wool_timer are not part of the record that write_entity produces. An
  // entity that was written and read back can therefore show other values for them than its source
  // did.
  return Fields("Entity")
      .add("id", num_u(e.id))
      .add("kind", debug_text(e.kind))
      .add("pos", debug_text(e.pos))
      .add("vel", debug_text(e.vel))
      .add("yaw", debug_float(e.yaw))
      .add("pitch", debug_float(e.pitch))
      .add("on_ground", flag(e.on_ground))
      .add("in_water", flag(e.in_water))
      .add("age", num_u(e.age))
      .add("hp", num_i(e.hp))
      .add("width", debug_float(e.width))
      .add("height", debug_float(e.height))
      .add("stack", stack)
      .add("pickup_delay", num_u(e.pickup_delay))
      .add("hurt_ticks", num_u(e.hurt_ticks))
      .add("target", target)
      .add("ai_timer", num_u(e.ai_timer))
      .add("power", debug_float(e.power))
      .add("owner", num_u(e.owner))
      .add("love", num_u(e.love))
      .add("breed_cool", num_u(e.breed_cool))
      .add("death", num_u(e.death))
      .add("invuln", num_u(e.invuln))
      .add("chill", num_u(e.chill))
      .add("guard", num_u(e.guard))
      .add("frost", num_u(e.frost))
      .add("warm_hand", flag(e.warm_hand))
      .add("panic", num_u(e.panic))
      .add("wool_timer", num_u(e.wool_timer))
      .done();
}

// The switch has no default: a tag outside the listed ones falls to the last line and is shown by
// number, so a damaged kind still gets a text. A tag of 9 gives "EntityKind(9)".
std::string debug_text(EntityKind kind) {
  switch (kind.tag) {
    case EntityKind::Player: return "Player";
    case EntityKind::Item: return "Item";
    // The mob member is read under this tag alone; for the other tags it stays out of the text.
    case EntityKind::Mob: return wrapped("Mob", debug_text(kind.mob));
    case EntityKind::Arrow: return "Arrow";
    case EntityKind::Snowball: return "Snowball";
    case EntityKind::Minecart: return "Minecart";
  }
  return wrapped("EntityKind", num_u(kind.tag));
}

std::string debug_text(MobKind kind) {
  switch (kind) {
    case MobKind::Pig: return "Pig";
    case MobKind::Cow: return "Cow";
    case MobKind::Sheep: return "Sheep";
    case MobKind::Chicken: return "Chicken";
    case MobKind::Zombie: return "Zombie";
  }
  // A scoped enum can hold a number that none of its names has, for example after a cast from a
  // byte. It does not convert to an integer by itself, hence the explicit cast.
  return wrapped("MobKind", num_u(static_cast<unsigned>(kind)));
}

// Empty slots are printed too, so an entry's place in the list is its slot number, counted from 0.
std::string debug_text(const Inventory& inventory) {
  return Fields("Inventory")
      .add("s", list(inventory.s, [](const Stack& s) { return debug_text(s); }))
      .add("selected", num_u(inventory.selected))
      .add("grid_size", num_u(inventory.grid_size))
      .done();
}

std::string debug_text(const Stack& stack) {
  return Fields("Stack")
      .add("id", num_u(stack.id))
      .add("count", num_u(stack.count))
      .add("durability", num_u(stack.durability))
      .done();
}

std::string debug_text(const Vec3& vec) {
  return Fields("Vec3").add("x", debug_float(vec.x)).add("y", debug_float(vec.y)).add("z", debug_float(vec.z)).done();
}

// The detail number is shown for TooNew alone. For the other errors it is left out, so two of them
// that differ just in detail read the same.
std::string debug_text(DecodeError error) {
  switch (error.tag) {
    case DecodeError::FrameTooBig: return "FrameTooBig";
    case DecodeError::Truncated: return "Truncated";
    case DecodeError::TooNew: return wrapped("TooNew", num_u(error.detail));
    case DecodeError::BadBody: return "BadBody";
    case DecodeError::TooLong: return "TooLong";
    case DecodeError::TooManyCells: return "TooManyCells";
    case DecodeError::NotDiscovery: return "NotDiscovery";
  }
  return wrapped("DecodeError", num_u(error.tag));
}

// Works byte by byte. Quotes, backslashes and ASCII control characters are escaped, while bytes
// from 0x80 up pass through unchanged. Well-formed UTF-8 thus stays readable, and ill-formed input
// stays ill-formed in the result.
std::string debug_quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Room for the text and its two quotes. Escapes can outgrow this, which costs a reallocation and
  // nothing else.
  out.reserve(text.size() + 2);
  out += '"';
  for (const char c : text) {
    // Plain char may be signed. Compared directly, a UTF-8 byte such as 0xE4 would be negative,
    // count as below 0x20 and be escaped by mistake.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // A string_view carries its length, so a zero byte inside the text is reached here and does
      // not end the loop.
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 15];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Not-a-number and the infinities are dealt with first, so the digits below come from a finite
// value. The sign of a NaN is not shown.
std::string debug_float(float value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[32];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same
  // float, so two different finite values do not share a text.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (error != std::errc{}) return "NaN";  // not reached: 32 bytes hold every float
  // to_chars writes no terminating zero, so the string is built from the range up to end. A result
  // in exponent form, such as 1e+20, already reads as a float and gets no ".0".
  std::string out(buffer, end);
  // Whole numbers keep a fractional part so they read as floats: 1.0, -0.0.
  if (out.find_first_of(".e") == std::string::npos) out += ".0";
  return out;
}

// Takes the raw byte and keeps it as a decimal number: 3 gives "Perms(3)".
std::string debug_perms(std::uint8_t perms) { return wrapped("Perms", num_u(perms)); }

}  // namespace brelk
