// A stand-in for systemd's manager on a private D-Bus: it answers ListUnits with the units given
// on its command line, "name|description|active state" each. The real systemd does not run in
// the containers the tests run in.
//   fake_systemd BUS-ADDRESS UNIT...
#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>

#include <cstdio>

// One row of the ListUnits answer. The member order is the wire order, six strings, an object
// path, a number, a string and an object path, which gives the D-Bus signature (ssssssouso).
struct TUnit {
    QString Name, Description, LoadState, ActiveState, SubState, Following;
    QDBusObjectPath Path;
    uint JobId = 0;
    QString JobType;
    QDBusObjectPath JobPath;
};
Q_DECLARE_METATYPE(TUnit)

QDBusArgument& operator<<(QDBusArgument& out, const TUnit& unit) {
    // The structure brackets make the ten values one D-Bus struct. Without them they would be
    // loose arguments and the list element would have another signature.
    out.beginStructure();
    out << unit.Name << unit.Description << unit.LoadState << unit.ActiveState << unit.SubState
        << unit.Following << unit.Path << unit.JobId << unit.JobType << unit.JobPath;
    out.endStructure();
    return out;
}

// Reads the fields in the order operator<< writes them. The server only sends units, but
// qDBusRegisterMetaType needs both operators to compile.
const QDBusArgument& operator>>(const QDBusArgument& in, TUnit& unit) {
    in.beginStructure();
    in >> unit.Name >> unit.Description >> unit.LoadState >> unit.ActiveState >> unit.SubState >>
        unit.Following >> unit.Path >> unit.JobId >> unit.JobType >> unit.JobPath;
    in.endStructure();
    return in;
}

class TManager : public QDBusVirtualObject {
public:
    explicit TManager(QList<TUnit> units) : FUnits(std::move(units)) {}
    QString introspect(const QString&) const override { return {}; }
    // Looks at the member name alone, so interface and path play no part. Returning true tells Qt
    // the message has been answered. With false, Qt would send an error reply of its own.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != "ListUnits") {
            connection.send(message.createErrorReply(QDBusError::UnknownMethod, "not faked"));
            return true;
        }
        QDBusMessage reply = message.createReply();
        reply << QVariant::fromValue(FUnits);
        connection.send(reply);
        return true;
    }

private:
    QList<TUnit> FUnits;
};

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    // Both types must be known to Qt D-Bus before FUnits is put into a reply as a QVariant.
    qDBusRegisterMetaType<TUnit>();
    qDBusRegisterMetaType<QList<TUnit>>();
    if (argc < 2) {
        std::fprintf(stderr, "usage: fake_systemd BUS-ADDRESS UNIT...\n");
        return 2;
    }
    QList<TUnit> units;
    for (int i = 2; i < argc; ++i) {
        // value() gives an empty string for a field that is not there, so "a.service" alone
        // becomes a unit with no description, no active state and the sub state "dead".
        const QStringList fields = QString::fromUtf8(argv[i]).split('|');
        TUnit unit;
        unit.Name = fields.value(0);
        unit.Description = fields.value(1);
        unit.LoadState = "loaded";
        unit.ActiveState = fields.value(2);
        unit.SubState = fields.value(2) == "active" ? "running" : "dead";
        // The path is built from the argument index, so it is unique and valid whatever the unit's
        // name contains. The first unit gets u2.
        unit.Path = QDBusObjectPath("/org/freedesktop/systemd1/unit/u" + QString::number(i));
        // An object path may not be empty on the bus. "/" together with job id 0 stands for no
        // job.
        unit.JobPath = QDBusObjectPath("/");
        units << unit;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(QString::fromUtf8(argv[1]), "fake");
    TManager manager(units);
    // The object is registered before the name is taken, so a client that waits for the service
    // name finds the object already there.
    if (!bus.isConnected() ||
        !bus.registerVirtualObject("/org/freedesktop/systemd1", &manager) ||
        !bus.registerService("org.freedesktop.systemd1")) {
        std::fprintf(stderr, "fake_systemd: cannot serve on %s\n", argv[1]);
        return 1;
    }
    return QCoreApplication::exec();
}
