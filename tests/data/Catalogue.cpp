/*
 * Turns the user-defined schema of a Firebird database into sorted lines of text and compares them
 * with an expected list read from a file. DumpCatalogue queries the system tables one after
 * another, turns their rows into lines that begin with the kind of object, adds the rows of
 * DELIVERED_STATUS and sorts the whole. ReadCatalogue loads the expected lines in file order
 * without sorting them, and CatalogueDifferences walks both lists as sorted ranges. The expected
 * file must therefore keep its lines in the byte order that std::sort gives.
 */
#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/Text.h"
#include "tests/data/TestConnection.h"

namespace talvo::test {

namespace {

// Firebird pads the names in its system tables with blanks, which would otherwise end up inside
// the lines.
std::string Trimmed(const fb::Field& f) { return text::Trim(f.AsString()); }

// Reads the current row through the aliases FTYPE, FSUB, FCHARS and FCS, so each query whose rows
// come here must select all four under these names. Type 37 with 50 characters in UTF8 gives
// "VARCHAR(50) UTF8". Exact numerics appear under their storage type: a NUMERIC(18,2) reads as
// BIGINT.
std::string TypeName(const fb::Dataset& ds) {
    int type = ds.FieldByName("FTYPE").AsInteger();
    int sub = ds.FieldByName("FSUB").AsInteger();
    int chars = ds.FieldByName("FCHARS").AsInteger();
    std::string cs = Trimmed(ds.FieldByName("FCS"));
    std::string name;
    switch (type) {
        case 7: name = "SMALLINT"; break;
        case 8: name = "INTEGER"; break;
        case 16: name = "BIGINT"; break;
        case 10: name = "FLOAT"; break;
        case 27: name = "DOUBLE"; break;
        case 12: name = "DATE"; break;
        case 13: name = "TIME"; break;
        case 35: name = "TIMESTAMP"; break;
        case 23: name = "BOOLEAN"; break;
        case 14: name = "CHAR(" + std::to_string(chars) + ") " + cs; break;
        case 37: name = "VARCHAR(" + std::to_string(chars) + ") " + cs; break;
        // Only sub type 1, text, has a character set worth showing; for other blobs the line ends
        // with the sub type.
        case 261: name = "BLOB SUB_TYPE " + std::to_string(sub) + (sub == 1 ? " " + cs : ""); break;
        // An unlisted code stays visible as its number, so a column of such a type still takes
        // part in the comparison.
        default: name = "TYPE" + std::to_string(type); break;
    }
    return name;
}

}  // namespace

std::vector<std::string> DumpCatalogue(TestConnection& c) {
    std::vector<std::string> out;
    // A column's own NOT NULL flag and default come before those of its domain, and a flag missing
    // in both counts as 0. The outer join keeps columns without a character set, such as integers.
    fb::Dataset cols = c.QuerySQL(
        "SELECT rf.RDB$RELATION_NAME AS TNAME, rf.RDB$FIELD_NAME AS CNAME, rf.RDB$FIELD_POSITION AS POS, "
        " f.RDB$FIELD_TYPE AS FTYPE, f.RDB$FIELD_SUB_TYPE AS FSUB, f.RDB$CHARACTER_LENGTH AS FCHARS, "
        " cs.RDB$CHARACTER_SET_NAME AS FCS, COALESCE(rf.RDB$NULL_FLAG, f.RDB$NULL_FLAG, 0) AS NOTNULL, "
        " COALESCE(rf.RDB$DEFAULT_SOURCE, f.RDB$DEFAULT_SOURCE) AS DEF "
        "FROM RDB$RELATION_FIELDS rf JOIN RDB$RELATIONS r ON r.RDB$RELATION_NAME = rf.RDB$RELATION_NAME "
        "JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = rf.RDB$FIELD_SOURCE "
        "LEFT JOIN RDB$CHARACTER_SETS cs ON cs.RDB$CHARACTER_SET_ID = f.RDB$CHARACTER_SET_ID "
        "WHERE COALESCE(r.RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1, 3");
    for (cols.First(); !cols.Eof(); cols.Next()) {
        // The position is padded to two digits so that sorting as text keeps the column order: 2
        // becomes "02" and stands before "10", where a plain "2" would come after it.
        std::string line = "COLUMN " + Trimmed(cols.FieldByName("TNAME")) +
                           text::Format(" %02d ", cols.FieldByName("POS").AsInteger()) +
                           Trimmed(cols.FieldByName("CNAME")) + " " + TypeName(cols);
        if (cols.FieldByName("NOTNULL").AsInteger()) line += " NOT NULL";
        // The stored source already begins with the word DEFAULT, so it is appended as it is.
        std::string def = Trimmed(cols.FieldByName("DEF"));
        if (!def.empty()) line += " " + def;
        out.push_back(line);
    }
    fb::Dataset gens = c.QuerySQL(
        "SELECT RDB$GENERATOR_NAME AS N FROM RDB$GENERATORS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0");
    for (gens.First(); !gens.Eof(); gens.Next()) out.push_back("GENERATOR " + Trimmed(gens.FieldByName("N")));
    fb::Dataset trg = c.QuerySQL(
        "SELECT RDB$TRIGGER_NAME AS N, RDB$RELATION_NAME AS T, RDB$TRIGGER_TYPE AS K, RDB$TRIGGER_SEQUENCE AS S, "
        "RDB$TRIGGER_INACTIVE AS I FROM RDB$TRIGGERS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0");
    // Type 1 is spelled out as BEFORE INSERT; every other type appears as its number, such as
    // "TYPE 17".
    for (trg.First(); !trg.Eof(); trg.Next())
        out.push_back("TRIGGER " + Trimmed(trg.FieldByName("N")) + " ON " + Trimmed(trg.FieldByName("T")) +
                      (trg.FieldByName("K").AsInteger() == 1 ? " BEFORE INSERT" : " TYPE " + trg.FieldByName("K").AsString()) +
                      " POSITION " + trg.FieldByName("S").AsString() +
                      (trg.FieldByName("I").AsInteger() ? " INACTIVE" : " ACTIVE"));
    // There is one row per index segment, so a primary key over two columns gives two lines. The
    // outer joins to the reference tables keep primary and unique keys, which have no referenced
    // side.
    fb::Dataset keys = c.QuerySQL(
        "SELECT rc.RDB$CONSTRAINT_TYPE AS K, rc.RDB$CONSTRAINT_NAME AS N, rc.RDB$RELATION_NAME AS T, "
        " seg.RDB$FIELD_NAME AS F, uq.RDB$RELATION_NAME AS RT, useg.RDB$FIELD_NAME AS RF, "
        " ref.RDB$UPDATE_RULE AS UR, ref.RDB$DELETE_RULE AS DR "
        "FROM RDB$RELATION_CONSTRAINTS rc "
        "JOIN RDB$RELATIONS r ON r.RDB$RELATION_NAME = rc.RDB$RELATION_NAME "
        "LEFT JOIN RDB$INDEX_SEGMENTS seg ON seg.RDB$INDEX_NAME = rc.RDB$INDEX_NAME "
        "LEFT JOIN RDB$REF_CONSTRAINTS ref ON ref.RDB$CONSTRAINT_NAME = rc.RDB$CONSTRAINT_NAME "
        "LEFT JOIN RDB$RELATION_CONSTRAINTS uq ON uq.RDB$CONSTRAINT_NAME = ref.RDB$CONST_NAME_UQ "
        "LEFT JOIN RDB$INDEX_SEGMENTS useg ON useg.RDB$INDEX_NAME = uq.RDB$INDEX_NAME "
        "WHERE COALESCE(r.RDB$SYSTEM_FLAG, 0) = 0 AND rc.RDB$CONSTRAINT_TYPE IN ('PRIMARY KEY', 'UNIQUE', 'FOREIGN KEY')");
    for (keys.First(); !keys.Eof(); keys.Next()) {
        std::string kind = Trimmed(keys.FieldByName("K"));
        std::string line = kind + " " + Trimmed(keys.FieldByName("T")) + "(" + Trimmed(keys.FieldByName("F")) + ")";
        // Only foreign keys show their constraint name. Primary and unique keys leave it out, so a
        // name generated by the server, such as INTEG_5, does not alter their lines.
        if (kind == "FOREIGN KEY")
            line = "FOREIGN KEY " + Trimmed(keys.FieldByName("N")) + " " + Trimmed(keys.FieldByName("T")) + "(" +
                   Trimmed(keys.FieldByName("F")) + ") REFERENCES " + Trimmed(keys.FieldByName("RT")) + "(" +
                   Trimmed(keys.FieldByName("RF")) + ") ON UPDATE " + Trimmed(keys.FieldByName("UR")) +
                   " ON DELETE " + Trimmed(keys.FieldByName("DR"));
        out.push_back(line);
    }
    // The inner join to the parameters means that a procedure without any gives no line. Parameter
    // type 0 is an input, anything else is shown as an output.
    fb::Dataset procs = c.QuerySQL(
        "SELECT p.RDB$PROCEDURE_NAME AS N, pp.RDB$PARAMETER_NAME AS PN, pp.RDB$PARAMETER_TYPE AS PT, "
        " pp.RDB$PARAMETER_NUMBER AS PNUM, f.RDB$FIELD_TYPE AS FTYPE, f.RDB$FIELD_SUB_TYPE AS FSUB, "
        " f.RDB$CHARACTER_LENGTH AS FCHARS, cs.RDB$CHARACTER_SET_NAME AS FCS "
        "FROM RDB$PROCEDURES p JOIN RDB$PROCEDURE_PARAMETERS pp ON pp.RDB$PROCEDURE_NAME = p.RDB$PROCEDURE_NAME "
        "JOIN RDB$FIELDS f ON f.RDB$FIELD_NAME = pp.RDB$FIELD_SOURCE "
        "LEFT JOIN RDB$CHARACTER_SETS cs ON cs.RDB$CHARACTER_SET_ID = f.RDB$CHARACTER_SET_ID "
        "WHERE COALESCE(p.RDB$SYSTEM_FLAG, 0) = 0 ORDER BY 1, 3, 4");
    for (procs.First(); !procs.Eof(); procs.Next())
        out.push_back("PROCEDURE " + Trimmed(procs.FieldByName("N")) +
                      (procs.FieldByName("PT").AsInteger() == 0 ? " IN " : " OUT ") +
                      Trimmed(procs.FieldByName("PN")) + " " + TypeName(procs));
    // An expression index has no segments: its expression stands in their place.
    fb::Dataset idx = c.QuerySQL(
        "SELECT i.RDB$INDEX_NAME AS N, i.RDB$RELATION_NAME AS T, s.RDB$FIELD_NAME AS F, "
        " i.RDB$EXPRESSION_SOURCE AS E FROM RDB$INDICES i "
        "LEFT JOIN RDB$INDEX_SEGMENTS s ON s.RDB$INDEX_NAME = i.RDB$INDEX_NAME "
        "WHERE COALESCE(i.RDB$SYSTEM_FLAG, 0) = 0 AND i.RDB$INDEX_NAME NOT STARTING WITH 'RDB$' "
        "AND NOT EXISTS (SELECT 1 FROM RDB$RELATION_CONSTRAINTS rc WHERE rc.RDB$INDEX_NAME = i.RDB$INDEX_NAME)");
    for (idx.First(); !idx.Eof(); idx.Next()) {
        // The outer join leaves F null when an index has no segment, and this is how an expression
        // index is recognised.
        std::string on = idx.FieldByName("F").IsNull() ? " COMPUTED BY " + Trimmed(idx.FieldByName("E"))
                                                        : "(" + Trimmed(idx.FieldByName("F")) + ")";
        out.push_back("INDEX " + Trimmed(idx.FieldByName("N")) + " ON " + Trimmed(idx.FieldByName("T")) + on);
    }
    fb::Dataset rows = c.QuerySQL("SELECT id, title FROM DELIVERED_STATUS ORDER BY id");
    for (rows.First(); !rows.Eof(); rows.Next())
        out.push_back("STATUS " + rows.FieldByName("id").AsString() + " " + rows.FieldByName("title").AsString());
    // CatalogueDifferences needs this order, and it also makes the result independent of the row
    // order of the queries without ORDER BY.
    std::sort(out.begin(), out.end());
    return out;
}

// Empty lines are skipped. A file that cannot be opened gives an empty list, so every actual line
// is then reported as unexpected.
std::vector<std::string> ReadCatalogue(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) lines.push_back(l);
    return lines;
}

// Expected {A, B} against actual {B, C} gives "missing: A" and "unexpected: C"; an empty result
// means that both lists are equal. Repeats count: a line expected twice but present once is
// reported missing once.
std::vector<std::string> CatalogueDifferences(const std::vector<std::string>& expected,
                                              const std::vector<std::string>& actual) {
    std::vector<std::string> missing, extra, out;
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    for (const auto& m : missing) out.push_back("missing: " + m);
    for (const auto& x : extra) out.push_back("unexpected: " + x);
    return out;
}

}  // namespace talvo::test
