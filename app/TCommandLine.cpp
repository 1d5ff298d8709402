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

// Qt's own options, which the application object takes out of the arguments
// when it is created (X11 and widget ones included). They are passed over
// here, so that the command line is judged before that object exists.
struct TQtOption
{
    const char *name;   // with one dash, as Qt spells it
    bool takesValue;    // the next argument is its value
    bool joinedValue;   // also accepted as "-name=value"
};
constexpr TQtOption QtOptions[] = {
    {"-platform", true, false},      {"-platformpluginpath", true, false},
    {"-platformtheme", true, false}, {"-plugin", true, false},
    {"-qwindowgeometry", true, false}, {"-qwindowicon", true, false},
    {"-qwindowtitle", true, false},  {"-session", true, true},
    {"-display", true, false},       {"-geometry", true, false},
    {"-title", true, false},         {"-icon", true, false},
    {"-name", true, false},          {"-style", true, true},
    {"-stylesheet", true, true},     {"-reverse", false, false},
    {"-widgetcount", false, false},  {"-sync", false, false},
    {"-nograb", false, false},       {"-dograb", false, false},
    {"-qmljsdebugger", false, true}, {"-dialogs", false, true},
    {"-fontengine", false, true},
};

// How many arguments from arguments[at] on are one of Qt's options (with
// its value): 0 when arguments[at] is none of them.
int qtOptionLength(const QStringList &arguments, qsizetype at)
{
    QString argument = arguments.at(at);
    // Qt reads "--platform" as "-platform".
    if (argument.startsWith(QLatin1String("--")))
        argument.remove(0, 1);
    for (const TQtOption &option : QtOptions) {
        const QLatin1String name(option.name);
        if (option.joinedValue && argument.startsWith(name + QLatin1Char('=')))
            return 1;
        if (argument == name && (option.takesValue || !option.joinedValue))
            return option.takesValue ? qMin<int>(2, int(arguments.size() - at)) : 1;
    }
    return 0;
}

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

    // Qt's own options are left to the application object; everything after
    // a "--" is an argument.
    QStringList ours;
    for (qsizetype at = 0; at < arguments.size();) {
        if (arguments.at(at) == QLatin1String("--")) {
            ours += arguments.mid(at);
            break;
        }
        const int qtLength = at > 0 ? qtOptionLength(arguments, at) : 0;
        if (qtLength == 0)
            ours << arguments.at(at);
        at += qMax(qtLength, 1);
    }

    TCommandLine result;
    if (!parser.parse(ours)) {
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
