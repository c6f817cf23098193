#include "Updater.h"

#include <QCoreApplication>

namespace orvane::update {

struct Updater::Session { };

Updater::Updater(Configuration configuration, std::shared_ptr<UpdateAlertPresenter> presenter, QObject* parent)
    : QObject(parent)
    , m_configuration(std::move(configuration))
    , m_presenter(std::move(presenter))
{
    if (!m_configuration.clock)
        m_configuration.clock = [] { return std::chrono::system_clock::now(); };
    if (!m_configuration.terminate)
        m_configuration.terminate = [] { QCoreApplication::quit(); };
}

Updater::~Updater() = default;

void Updater::start() { }

void Updater::checkForUpdates(QObject*)
{
    emit checkFinished();
}

void Updater::checkForUpdatesInBackground()
{
    emit checkFinished();
}

} // namespace orvane::update
