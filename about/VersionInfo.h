#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Version information of a file, as a version resource describes it.
struct TFileVersionInfo
{
    QString TypeName;          // the desktop's name for the kind of file (<= 80 characters)
    QString CompanyName;
    QString FileDescription;
    QString FileVersion;
    QString InternalName;
    QString LegalCopyright;
    QString LegalTrademarks;
    QString OriginalFilename;
    QString ProductName;
    QString ProductVersion;
    QString Comments;
    QString SpecialBuild;
    QString PrivateBuild;
    QString FileTypeText;      // DescribeFileType of the fixed information
    bool IsDebug = false;
    bool IsPreRelease = false;
    bool IsSpecialBuild = false;
    bool IsPrivateBuild = false;
    bool IsPatched = false;
    bool IsInfoInferred = false;
};

// The fixed part of a version record: flag mask, flags, file type, subtype.
struct TFixedFileInfo
{
    quint32 FileFlagsMask = 0;
    quint32 FileFlags = 0;
    quint32 FileType = 0;
    quint32 FileSubtype = 0;
};

// Fills the record from the version record embedded in the file at path
// (any file: an executable of ours, a copy of one, or anything else). A file
// without a record gives a record with only TypeName filled; a file that
// cannot be read gives an empty one.
TFileVersionInfo ReadVersionInfo(const QString &path);

// The same from the record built into this program, without reading a file:
// for answers needed before anything else runs (--version).
TFileVersionInfo EmbeddedVersionInfo();

// "Application", "DLL", "Printer Driver", ... by file type and subtype.
QString DescribeFileType(const TFixedFileInfo &info);

// The bytes that open a version record in a file. Built at run time, so the
// reader's own code never holds them and cannot be mistaken for a record.
QByteArray VersionRecordMarker();

// The record compiled into this program (from its marker up to the end).
QByteArray EmbeddedVersionRecord();
