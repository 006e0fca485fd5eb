// libFuzzer target: random sequences of the handler's operations with random
// keys, sub-database names, scopes, values and option records (empty, huge,
// lone surrogates, colliding names), on a real database in a sandbox.
#include "host/orxkcc.h"
#include "sdk/kcchandler.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <cstdlib>
#include "kccfuzzdata.h"

// Setup points the environment at a temporary folder and starts one handler, which every input
// then shares. Each input is read as a program: a number picks an operation, and the helpers draw
// its arguments from the same KccFuzzData until no bytes are left. Return values are not compared
// with anything, so a failure shows as a crash or a sanitizer report. Handler state carries over
// from one input to the next, so a failure may need the inputs before it to recur.
extern "C" orx::kcc::IConfigHandler* createCCHandlerCallback();
extern "C" void deleteCCHandlerCallback();

namespace {
orx::kcc::IConfigHandler* g_handler = nullptr;
int g_inputs = 0;
int g_callbacks = 0;

void onDone(bool, const QString&, const QVariant&, const QVariantMap&) { ++g_callbacks; }

QString text(KccFuzzData& p)
{
    // Drawn before the kind is chosen, so the over-long and "maintable" kinds also use up string
    // bytes and then drop them.
    const std::string raw = p.ConsumeRandomLengthString(48);
    switch (p.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return QString::fromUtf8(raw.data(), int(raw.size()));
    case 1:  // raw UTF-16, lone surrogates included
        // An odd last byte is left out: 5 bytes give 2 UTF-16 units.
        return QString::fromUtf16(reinterpret_cast<const char16_t*>(raw.data()),
                                  int(raw.size() / 2));
    case 2:
        // The length takes two bytes from the end of the input: a last byte 0x0B with 0xB8 before
        // it gives 0x0BB8, 3000. A length of 0 gives an empty key.
        return QString(p.ConsumeIntegralInRange(0, 3000), QChar('k'));  // over-long keys
    // One fixed name, so that separate operations often meet on the same key or table.
    default:
        return QStringLiteral("maintable");
    }
}

QVariant value(KccFuzzData& p)
{
    switch (p.ConsumeIntegralInRange(0, 3)) {
    case 0:
        return text(p);
    case 1:
        return p.ConsumeIntegral<qint64>();
    case 2:
        return p.ConsumeBool();
    default:
        return QVariant();
    }
}

orx::kcc::ValueOptions valueOptions(KccFuzzData& p)
{
    orx::kcc::ValueOptions o;
    // -1 and 2 lie just outside the 0 to 1 that the kcc command accepts. A byte of 7 gives 7 % 4 =
    // 3, and -1 + 3 = 2.
    o.scope = p.ConsumeIntegralInRange(-1, 2);
    o.transformArg = p.ConsumeIntegral<int>();
    o.subDbName = p.ConsumeBool() ? QString() : text(p);
    return o;
}

QList<orx::kcc::VantorelBatchData> items(KccFuzzData& p)
{
    QList<orx::kcc::VantorelBatchData> list;
    // The count is drawn once. If the input runs out midway, the remaining items get an empty key,
    // an empty text and operation 0. Operations 0 and 3 are ones that the import check refuses.
    for (int n = p.ConsumeIntegralInRange(0, 8); n > 0; --n)
        list.append({text(p), value(p), p.ConsumeIntegralInRange(0, 3)});
    return list;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    // Static, and built first: at exit the handler is deleted, then the application goes, and this
    // folder is removed last.
    static QTemporaryDir box;
    for (const char* sub : {"config", "data", "runtime", "tmp", "tarsel", "office", "frameworks"})
        QDir().mkpath(box.path() + "/" + sub);
    // The XDG runtime folder must be open to its owner only.
    QFile::setPermissions(box.path() + "/runtime",
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // These must be set before the handler is created, or it could pick up the real user's
    // folders.
    const auto set = [](const char* k, const QString& v) { qputenv(k, v.toLocal8Bit()); };
    set("XDG_CONFIG_HOME", box.path() + "/config");
    set("XDG_DATA_HOME", box.path() + "/data");
    set("XDG_RUNTIME_DIR", box.path() + "/runtime");
    set("TMPDIR", box.path() + "/tmp");
    set("ORX_TARSEL_HOME", box.path() + "/tarsel");
    set("ORX_OFFICE_HOME", box.path() + "/office");
    set("ORX_FRAMEWORKS_DIR", box.path() + "/frameworks");
    static QCoreApplication app(*argc, *argv);
    g_handler = createCCHandlerCallback();
    g_handler->init(QVariantMap());
    // Shut down as a host does when fuzzing ends, so that requests still
    // queued for the worker are released before the leak check.
    std::atexit([] { deleteCCHandlerCallback(); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KccFuzzData p(data, size);
    QVariant out;
    QVariantMap map;
    // This ends because picking an operation always uses one byte, even when its arguments find
    // none left. A last byte of 20 gives 20 % 18 = 2, a remove.
    while (p.remaining_bytes() > 0) {
        switch (p.ConsumeIntegralInRange(0, 17)) {
        case 0:
            g_handler->getValue(text(p), &out, valueOptions(p));
            break;
        case 1:
            g_handler->setValue(text(p), value(p), valueOptions(p));
            break;
        case 2:
            g_handler->remove(text(p), valueOptions(p));
            break;
        case 3:
            g_handler->flushRead(text(p), &out, valueOptions(p));
            break;
        case 4: {
            orx::kcc::FlushOptions f;
            f.callback = p.ConsumeBool() ? &onDone : nullptr;
            f.isRemove = p.ConsumeBool();
            f.valueOptions = valueOptions(p);
            g_handler->flushWrite(text(p), value(p), f);
            break;
        }
        case 5:
            g_handler->dbPath(valueOptions(p));
            break;
        case 6:
            g_handler->setOption(text(p), value(p), 0);
            break;
        case 7:
            g_handler->option(text(p), 0);
            break;
        case 8: {
            orx::kcc::BatchOptions b;
            b.subDbName = text(p);
            b.scope = p.ConsumeIntegralInRange(-1, 2);
            b.callback = p.ConsumeBool() ? &onDone : nullptr;
            g_handler->dropSubDb(b);
            break;
        }
        case 9: {
            orx::kcc::BatchOptions b;
            b.subDbName = text(p);
            b.scope = p.ConsumeIntegralInRange(-1, 2);
            b.batchMode = p.ConsumeIntegralInRange(0, 2);
            b.emptyFirst = p.ConsumeBool();
            b.callback = p.ConsumeBool() ? &onDone : nullptr;
            g_handler->overwrite(items(p), b);
            break;
        }
        // Up to 3 tables of up to 8 items each. Braces evaluate left to right, so a table's items
        // are drawn before its name.
        case 10: {
            orx::kcc::MultiBatchOptions m;
            m.batchMode = p.ConsumeIntegralInRange(0, 2);
            m.emptyFirst = p.ConsumeBool();
            m.callback = p.ConsumeBool() ? &onDone : nullptr;
            QList<orx::kcc::VantorelMultiBatchData> tables;
            for (int n = p.ConsumeIntegralInRange(0, 3); n > 0; --n)
                tables.append({items(p), text(p)});
            g_handler->multiOverwrite(tables, m);
            break;
        }
        case 11: {
            orx::kcc::BatchOptions b;
            b.subDbName = text(p);
            b.batchMode = p.ConsumeIntegralInRange(0, 2);
            QStringList keys;
            for (int n = p.ConsumeIntegralInRange(0, 6); n > 0; --n)
                keys << text(p);
            // The map is shared by all batch reads of one input, so a later read can meet entries
            // left by an earlier one.
            g_handler->batchRead(keys, b, p.ConsumeBool() ? &map : nullptr);
            break;
        }
        case 12:
            g_handler->isSupported(text(p), value(p));
            break;
        case 13:
            g_handler->handlerType();
            break;
        case 14:
            g_handler->isInited();
            break;
        // Lets pending events run between two operations, not only after the last.
        case 15:
            QCoreApplication::processEvents();
            break;
        // A null key together with a null result pointer, which case 0 never passes.
        case 16:
            g_handler->getValue(QString(), nullptr, valueOptions(p));
            break;
        default:
            g_handler->setValue(text(p), QVariant::fromValue(text(p)), valueOptions(p));
            break;
        }
    }
    QCoreApplication::processEvents();
    // The cache keeps everything by design: start afresh now and then.
    if (++g_inputs % 2000 == 0) {
        // First reached at input 2000, as the counter is raised before the test. The pointer stays
        // the same, and no file in the sandbox is removed here.
        g_handler->uninit();
        g_handler->init(QVariantMap());
    }
    return 0;
}
