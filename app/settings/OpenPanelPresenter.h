#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include <QString>
#include <QStringList>

class QWidget;

namespace orvane {

// What an open panel offers: one existing file of the given types.
struct OpenPanelRequest {
    // Empty: the panel's default folder.
    QString startFolder;
    // File name extensions without the dot ("cer").
    QStringList fileTypes;
};

// Asks for a file as a sheet on a window and answers later, on the main
// thread: the chosen file, or none when the panel ends any other way.
class OpenPanelPresenter {
public:
    using Completion = std::function<void(std::optional<std::filesystem::path> file)>;

    virtual ~OpenPanelPresenter() = default;
    virtual void begin(QWidget* window, const OpenPanelRequest& request, Completion done) = 0;
};

// The real panel: a window-modal file dialog.
class FileDialogOpenPanelPresenter : public OpenPanelPresenter {
public:
    void begin(QWidget* window, const OpenPanelRequest& request, Completion done) override;
};

// The user's Downloads folder, the first the system reports; empty if none.
QString downloadsFolder();

} // namespace orvane
