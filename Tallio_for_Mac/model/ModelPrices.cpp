#include "model/ModelPrices.h"

#include <QString>

#include <algorithm>
#include <array>

namespace tallio {
namespace {

enum class Match { contains, equals };

struct PriceRule {
    std::string_view text;
    Match match;
    ModelPriceRow price;
};

// Prices per token (per million: move the point six places). Order matters: the first rule that holds wins, so the
// specific names come before the families that contain them ("opus-4-5" before "opus-4", "codex-spark" before "codex").
constexpr ModelPriceRow fable5{0.00001, 0.000001, 0.0000125, 0.00005};
constexpr ModelPriceRow haiku45{0.000001, 0.0000001, 0.00000125, 0.000005};
constexpr ModelPriceRow opus45{0.000005, 0.0000005, 0.00000625, 0.000025};
constexpr ModelPriceRow opus4{0.000015, 0.0000015, 0.00001875, 0.000075};
constexpr ModelPriceRow sonnet4{0.000003, 0.0000003, 0.00000375, 0.000015};

constexpr std::array claudeRules{
    PriceRule{"fable-5", Match::contains, fable5},        PriceRule{"haiku-4-5", Match::contains, haiku45},
    PriceRule{"opus-4-5", Match::contains, opus45},       PriceRule{"opus-4-6", Match::contains, opus45},
    PriceRule{"opus-4-7", Match::contains, opus45},       PriceRule{"opus-4-8", Match::contains, opus45},
    PriceRule{"opus-4", Match::contains, opus4},          PriceRule{"sonnet-4", Match::contains, sonnet4},
    PriceRule{"claude sonnet", Match::contains, sonnet4},
};

constexpr ModelPriceRow codexSpark{0, 0, 0, 0};
constexpr ModelPriceRow gpt55{0.000005, 0.0000005, 0.000005, 0.00003};
constexpr ModelPriceRow gpt54{0.0000025, 0.00000025, 0.0000025, 0.000015};
constexpr ModelPriceRow gpt56Luna{0.000001, 0.0000001, 0.000001, 0.000006};
constexpr ModelPriceRow gpt52{0.00000175, 0.000000175, 0.00000175, 0.000014};
constexpr ModelPriceRow gpt51{0.00000125, 0.000000125, 0.00000125, 0.00001};

constexpr std::array openAIRules{
    PriceRule{"gpt-5.3-codex-spark", Match::contains, codexSpark},
    PriceRule{"gpt-5.6-sol", Match::contains, gpt55},
    PriceRule{"gpt-5.5", Match::contains, gpt55},
    PriceRule{"gpt-5.6-terra", Match::contains, gpt54},
    PriceRule{"gpt-5.4", Match::contains, gpt54},
    PriceRule{"gpt-5.6-luna", Match::contains, gpt56Luna},
    PriceRule{"gpt-5.3-codex", Match::contains, gpt52},
    PriceRule{"gpt-5.2", Match::contains, gpt52},
    PriceRule{"gpt-5.1", Match::contains, gpt51},
    PriceRule{"gpt-5-codex", Match::contains, gpt51},
    PriceRule{"gpt-5", Match::equals, gpt51},
};

template <size_t N>
std::optional<ModelPriceRow> lookUp(const std::array<PriceRule, N>& rules, std::string_view name) {
    for (const PriceRule& rule : rules) {
        const bool holds = rule.match == Match::equals ? name == rule.text : name.find(rule.text) != name.npos;
        if (holds) return rule.price;
    }
    return std::nullopt;
}

}  // namespace

std::optional<ModelPriceRow> claudeModelPrice(std::string_view modelName) { return lookUp(claudeRules, modelName); }

std::optional<ModelPriceRow> openAIModelPrice(std::string_view modelName) { return lookUp(openAIRules, modelName); }

std::string lowercasedModelName(std::string_view modelName) {
    const bool ascii =
        std::all_of(modelName.begin(), modelName.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        std::string lowered(modelName);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lowered;
    }
    // QString's case mapping is the Unicode default mapping, whatever the user's locale.
    const QByteArray lowered =
        QString::fromUtf8(modelName.data(), static_cast<qsizetype>(modelName.size())).toLower().toUtf8();
    return std::string(lowered.constData(), static_cast<size_t>(lowered.size()));
}

}  // namespace tallio
