#include "app/settings/OpenPanelPresenter.h"

#include <QFileDialog>
#include <QStandardPaths>

namespace orvane {

void FileDialogOpenPanelPresenter::begin(QWidget* window, const OpenPanelRequest& request, Completion done)
{
    auto* panel = new QFileDialog(window);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    QStringList patterns;
    for (const auto& type : request.fileTypes)
        patterns << QStringLiteral("*.") + type;
    // The types cer and crt give the filter "*.cer *.crt"; without types no filter is set.
    if (!patterns.isEmpty())
        panel->setNameFilter(patterns.join(QLatin1Char(' ')));
    if (!request.startFolder.isEmpty())
        panel->setDirectory(request.startFolder);
    // Cancelling also emits finished, so the callback then runs with no file.
    QObject::connect(panel, &QFileDialog::finished, panel, [panel, done = std::move(done)](int result) {
        const auto files = panel->selectedFiles();
        std::optional<std::filesystem::path> chosen;
        if (result == QDialog::Accepted && files.size() == 1)
            chosen = std::filesystem::path(files.front().toStdString());
        if (done)
            done(chosen);
    });
    panel->open();
}

QString downloadsFolder()
{
    const auto folders = QStandardPaths::standardLocations(QStandardPaths::DownloadLocation);
    return folders.isEmpty() ? QString() : folders.front();
}

} // namespace orvane
