#pragma once
// The spectrometer unit's parameter page: reads the unit's parameter block,
// shows the fields an operator may change in a parameter dialog, and after
// OK writes the whole block back (optionally setting the unit's clock first).
#include <QObject>
#include <QString>

#include <memory>

class M17Protocol;
class M40Protocol;
class ParamsDialog;
struct M40_params;

class DeviceParams : public QObject
{
    Q_OBJECT

public:
    DeviceParams(std::shared_ptr<M17Protocol> m17, std::shared_ptr<M40Protocol> m40);
    ~DeviceParams() override;

public slots:
    // Runs the page modally. True when the block was read, the dialog
    // accepted and everything asked for was written to the unit; every
    // failure has been shown to the user.
    bool show(QString dev_class);

public:
    // The page's rows from the unit's block, and the block from the rows
    // (fields the page does not show are left as they are).
    static void buildPage(ParamsDialog &dialog, const M40_params &params);
    static void readPage(ParamsDialog &dialog, M40_params &params);

private:
    std::shared_ptr<M17Protocol> m_m17;
    std::shared_ptr<M40Protocol> m_m40;
};
