#pragma once

// The panel's settings page: the sharing and open-at-login switches (with how to sign in to
// iCloud while sharing waits for it), what was found on this computer (log folders and
// sign-ins), the last import's summary, the current error and the privacy note.

#include "panel/CompanionStateSource.h"
#include "panel/PanelLayout.h"
#include "panel/PixelPrimitives.h"

#include <QWidget>

#include <array>
#include <optional>
#include <string>

namespace tallio {

class SettingsContent final : public QWidget {
    Q_OBJECT

public:
    explicit SettingsContent(CompanionStateSource& state, QWidget* parent = nullptr);

    // The detail line of the Claude Code sign-in row; none for unknown and ready.
    static std::optional<std::string> claudeSignInDetail(ClaudeSignIn signIn);
    // How to sign in to iCloud on this platform, wherever the panel asks the user to.
    static constexpr const char* cloudSignInHow =
        "Sign in with \"tallio-companion --sign-in-icloud\" in a terminal. The cloud container's API "
        "token comes first: cloudKit.apiToken in ~/.config/TallioCompanion/settings.ini.";

private:
    struct StatusRow {
        QWidget* row;
        PanelLabel* title;
        PanelLabel* detail;
        PixelGlyph* mark;
    };

    PanelToggle* settingsToggleRow(const QString& title, const QString& subtitle, const char* objectName);
    StatusRow settingsStatusRow(UsageProviderKind provider, const QString& title, const char* objectName);
    static void showStatus(const StatusRow& row, const std::optional<std::string>& detail, bool found);
    void reloadFound();
    void reloadNotes();
    void reloadSignIn();

    CompanionStateSource& state_;
    PanelToggle* share_;
    PanelToggle* login_;
    PanelLabel* signIn_;
    std::array<StatusRow, 4> found_{};
    QWidget* lastScan_;
    PanelLabel* summary_;
    PanelLabel* error_;
};

}  // namespace tallio
