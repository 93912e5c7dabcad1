/*
 * Holds the word table and builds a code from it: three indices are drawn from this thread's
 * engine, each from a range one shorter than the last, and the later ones are moved past those
 * already taken.
 */
#include "net/RoomCode.h"

#include <algorithm>
#include <random>

#include "net/RandomId.h"

namespace lumbrane {

// The extern declaration in the header gives this constexpr array external linkage; without that
// include it would be local to this file. Fewer than 200 words would still compile and leave empty
// entries at the end.
constexpr std::array<std::string_view, 200> roomCodeWords = {
    "apple", "arrow", "badge", "beach", "bell", "bird", "blade", "block", "boat", "bone", "book",
    "bowl", "bread", "brick", "brush", "cabin", "cake", "camp", "cape", "card", "cave", "chair",
    "chess", "claw", "clock", "cloud", "clown", "coast", "coin", "coral", "couch", "crane",
    "creek", "crown", "cube", "dawn", "deer", "delta", "desk", "dice", "dock", "dome", "door",
    "dove", "dream", "drum", "dust", "eagle", "earth", "elm", "ember", "fable", "fawn", "feast",
    "fence", "field", "flame", "flint", "flute", "foam", "forge", "fork", "frost", "fruit", "gate",
    "gaze", "gem", "ghost", "glade", "glass", "globe", "glove", "goat", "gold", "grape", "grove",
    "guard", "harp", "hawk", "heart", "hedge", "herb", "hill", "hive", "hood", "hook", "horn",
    "horse", "house", "jade", "jewel", "judge", "kite", "knot", "lake", "lamp", "lance", "leaf",
    "lemon", "light", "lily", "lime", "lion", "lodge", "loom", "lunar", "mango", "maple", "marsh",
    "mask", "maze", "melon", "mint", "moat", "moon", "moss", "nest", "night", "north", "oak",
    "ocean", "olive", "onyx", "orbit", "otter", "owl", "palm", "panther", "patch", "peak", "pearl",
    "petal", "piano", "pier", "pine", "plum", "pond", "prism", "pulse", "quail", "queen", "quest",
    "rain", "raven", "reef", "ridge", "river", "robin", "rock", "rose", "ruby", "sage", "sail",
    "sand", "seed", "shade", "shark", "shell", "silk", "silver", "slate", "snow", "solar", "south",
    "spark", "spear", "spice", "spine", "star", "steel", "stone", "storm", "stork", "sun", "swan",
    "swift", "sword", "thorn", "tiger", "torch", "tower", "trail", "trout", "tulip", "vale",
    "vault", "vine", "violet", "viper", "wagon", "walnut", "water", "wave", "whale", "wheat",
    "willow", "wind", "wolf", "wren", "yarn"
};

std::string generateRoomCode()
{
    // Each later word is drawn from the indices not taken yet, so no redraw loop is needed.
    auto& engine = randomEngine();
    constexpr int count = static_cast<int>(roomCodeWords.size());
    const int a = std::uniform_int_distribution<int>(0, count - 1)(engine);
    // With a = 5, a draw of 4 stays 4 and a draw of 5 becomes 6, so the 199 draws cover every
    // index but a.
    int b = std::uniform_int_distribution<int>(0, count - 2)(engine);
    if (b >= a)
        ++b;
    int c = std::uniform_int_distribution<int>(0, count - 3)(engine);
    // The smaller taken index must be tested first, since its step can carry c onto the larger.
    // With 5 and 7 taken, a draw of 6 becomes 7 and then 8; the other order would stop at 7, a
    // duplicate.
    if (c >= std::min(a, b))
        ++c;
    if (c >= std::max(a, b))
        ++c;

    std::string code;
    // The longest word has seven letters, so 24 characters hold any code with its two hyphens.
    code.reserve(3 * 8);
    code.append(roomCodeWords[a]).append("-").append(roomCodeWords[b]).append("-").append(roomCodeWords[c]);
    return code;
}

}  // namespace lumbrane
