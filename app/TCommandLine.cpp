#include "app/TCommandLine.h"

#include "about/VersionInfo.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

namespace {

struct TOptions
{
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")},
                            QStringLiteral("Show this help and exit.")};
    QCommandLineOption version{{QStringLiteral("v"), QStringLiteral("version")},
                               QStringLiteral("Show the version and exit.")};
    QCommandLineOption hidden{QStringLiteral("hidden"),
                              QStringLiteral("Start with the main window hidden in the system "
                                             "tray (minimised where the desktop has no tray).")};
    QList<QCommandLineOption> all() const { return {help, version, hidden}; }
};

QString optionNames(const QCommandLineOption &option)
{
    QStringList names;
    for (const QString &name : option.names())
        names << (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    return names.join(QStringLiteral(", "));
}

} // namespace

TCommandLine TCommandLine::parse(const QStringList &arguments)
{
    const TOptions options;
    QCommandLineParser parser;
    // "-hidden" means --hidden, not -h -i -d ...
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addOptions(options.all());

    TCommandLine result;
    if (!parser.parse(arguments)) {
        result.m_action = Action::UsageError;
        result.m_error = parser.errorText();
        return result;
    }
    if (!parser.positionalArguments().isEmpty()) {
        result.m_action = Action::UsageError;
        result.m_error = QStringLiteral("Unexpected argument '%1'.")
                             .arg(parser.positionalArguments().constFirst());
        return result;
    }
    if (parser.isSet(options.help))
        result.m_action = Action::Help;
    else if (parser.isSet(options.version))
        result.m_action = Action::Version;
    result.m_hidden = parser.isSet(options.hidden);
    return result;
}

QString TCommandLine::helpText(const QString &programName)
{
    const TOptions options;
    QString text = QStringLiteral("Usage: %1 [options]\n").arg(programName)
                   + QStringLiteral("Morvane lets a web browser reach a device that speaks HTTP "
                                    "over a serial line.\n\nOptions:\n");
    qsizetype width = 0;
    for (const QCommandLineOption &option : options.all())
        width = qMax(width, optionNames(option).size());
    // Descriptions in one column, wrapped to fit 80 columns.
    const qsizetype column = 2 + width + 2;
    for (const QCommandLineOption &option : options.all()) {
        QString line = QStringLiteral("  ") + optionNames(option).leftJustified(width + 2);
        for (const QString &word : option.description().split(QLatin1Char(' '))) {
            if (line.size() > column && line.size() + 1 + word.size() > 79) {
                text += line + QLatin1Char('\n');
                line = QString(column, QLatin1Char(' '));
            } else if (line.size() > column) {
                line += QLatin1Char(' ');
            }
            line += word;
        }
        text += line + QLatin1Char('\n');
    }
    return text;
}

QString TCommandLine::versionText()
{
    return QStringLiteral("Morvane ") + EmbeddedVersionInfo().FileVersion;
}

QStringList ArgumentsOf(int argc, char **argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    return arguments;
}
